// The environment as this program sees it and hands it to children: the inherited
// environment under an overlay of what the program set or unset. The process environment
// itself is never written: setenv races with getenv in other threads (libcurl,
// posix_spawnp's PATH search), so ::getenv keeps answering what the process started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::platform::env {

// The overlay's value when the program set or unset `name`, else the inherited one.
std::optional<std::string> get(std::string_view name);
// A name that is empty or holds "=" is ignored, as setenv refuses it; name and value end at
// a NUL, as the environment cannot hold one.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// "NAME=value" for every variable get would answer, for child processes.
std::vector<std::string> snapshot();

}  // namespace tarvenix::platform::env
