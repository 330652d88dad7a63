// Which interpreter runs a script, chosen by the file's extension (case-sensitive):
// "ps1" -> pwsh; "py" or no extension -> python when it starts, else python3; anything else
// -> bash, else sh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::platform {

// The program and its arguments, the script path last; every further argument goes after it
// as one argument of its own, never through a shell. Interpreters are looked up on PATH at
// every call and named by the full path found, so that the file chosen is the file started;
// one that is not found stays a bare name and fails to start with the OS error. For a Python
// script the `python` found is run with "--version" first and chosen when it could be
// started, whatever its exit status. Fails only for a .ps1 script without PowerShell.
Result<std::vector<std::string>> script_command(const std::filesystem::path& script);

}  // namespace tarvenix::platform
