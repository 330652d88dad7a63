// The "credentials" command: the vault from the terminal. Lists without values, stores a
// secret enciphered under its name, deletes by name. No stored value is ever printed.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::main {

// `words` are the process arguments, the program's path first and "credentials" second.
// The value "-" is read from standard input instead: masked and asked twice at a terminal,
// otherwise the whole input without its final line break.
Status run_credentials(const std::vector<std::string>& words);

}  // namespace tarvenix::main
