// Environment access through one process-wide lock: getenv and setenv race in glibc otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::platform::env {

std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// "NAME=value" for every variable, taken under the lock (for child processes).
std::vector<std::string> snapshot();

}  // namespace tarvenix::platform::env
