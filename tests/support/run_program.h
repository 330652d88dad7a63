// Runs the built program as a child process, as an operator would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvenix::testing {

// The program at `binary` (default: the one this build made) with `args`, in the current
// environment plus `extra_env`, stopped after 60 s.
platform::ProcessResult run_program(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                                    const std::filesystem::path& binary = TARVENIX_BINARY);

}  // namespace tarvenix::testing
