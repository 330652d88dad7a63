// Which interpreter runs a script, chosen by the file's extension (case-sensitive):
// "ps1" -> pwsh; "py" or no extension -> python, else python3; anything else -> bash, else sh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::platform {

// The program and its arguments, the script path last. Fails only for a .ps1 script when
// PowerShell is not installed. Interpreters are looked up on PATH at every call.
Result<std::vector<std::string>> script_command(const std::filesystem::path& script);

}  // namespace tarvenix::platform
