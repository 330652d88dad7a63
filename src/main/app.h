// The main task: start-up shared by every path, then one command, the one-shot prompt or
// the daemon.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::main {

// `words` are the process arguments, the program's path first.
Status async_main(const std::vector<std::string>& words);

// What async_main's result means for the process: the "Error: ..." report on standard
// error and status 1, or status 0.
int finish(const Status& result);

}  // namespace tarvenix::main
