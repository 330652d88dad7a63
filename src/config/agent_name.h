// The one rule for agent names, which become file names, folder names and keys: trimmed of
// Unicode white space, not empty, letters, digits, "-" and "_" only, short enough for a file
// name. An accepted name is one plain path component, never "." or "..".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::config {

inline constexpr std::string_view kAgentNameEmpty = "Agent name cannot be empty";
inline constexpr std::string_view kAgentNameInvalid = "Invalid characters in agent name";
inline constexpr std::string_view kAgentNameTooLong = "Agent name is too long";

// Bytes of an accepted name: with room to spare for the longest file name made of one
// (".heartbeat_<name>.lock.lock") within the 255 bytes a file name may have.
inline constexpr size_t kMaxAgentNameBytes = 200;

// The trimmed name, or an error whose message is one of the three texts above.
Result<std::string> validate_agent_name(std::string_view name);

// One plain path component: not empty, not "." or "..", no "/", "\\" or NUL. Every name read
// from the agent folders is one; names from outside pass validate_agent_name instead.
bool is_plain_component(std::string_view name);

}  // namespace tarvenix::config
