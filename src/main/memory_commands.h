// The "memory" command: lists, extends and empties the long-term memory of "Alpha", through
// the same shared LocalMemory of its file that the rest of the program uses.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::main {

// `words` are the process arguments, the program's path first and "memory" second.
Status run_memory(const std::vector<std::string>& words);

}  // namespace tarvenix::main
