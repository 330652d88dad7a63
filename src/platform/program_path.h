// Finding a program the way a shell would: the first executable file of that name in the
// folders of PATH, as the program's own environment (env.h) holds it at the moment of asking.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvenix::platform {

// The full path of `program`, or none. An empty PATH entry means the current folder, an
// unset PATH "/bin:/usr/bin"; a name holding "/" is not searched for.
std::optional<std::filesystem::path> find_program(std::string_view program);

}  // namespace tarvenix::platform
