// Answers that need no state: the help text, the service message and the full uninstall.
#pragma once

#include <ostream>
#include <string_view>

namespace tarvenix::main {

inline constexpr std::string_view SEPARATOR_LINE = "===================================================\n";
inline constexpr std::string_view kServiceMessage =
    "Service management via 'tarvenix service' is currently only supported on Linux.\n";

void print_help(std::ostream& out);

// Removes the home folder, then the program's own file. Never fails; reports as it goes.
void uninstall_full(std::ostream& out);

}  // namespace tarvenix::main
