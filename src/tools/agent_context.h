// How a tool learns which agent called it: the step runner writes the agent's name under
// `_agent_context` into every object input; tools that act for an agent read it back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvenix::tools {

inline constexpr std::string_view kAgentContextKey = "_agent_context";

// Puts `agent` under the key of an object input, replacing whatever the plan wrote there.
// Any other input is left as it is.
void set_agent_context(nlohmann::json& input, std::string_view agent);

// The agent a tool acts for: the key's text, or "Alpha" when it is missing or not a text.
std::string agent_from_context(const nlohmann::json& input);

}  // namespace tarvenix::tools
