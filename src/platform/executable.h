// The running program's own file, read once at start (before anything can replace it).
#pragma once

#include <filesystem>

namespace tarvenix::platform {

// Resolved from /proc/self/exe on first call; call once early in main().
const std::filesystem::path& executable_path();

}  // namespace tarvenix::platform
