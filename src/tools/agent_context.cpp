/*
 * Writes and reads the caller's name inside a tool's JSON input; reading falls back to the default
 * agent, so a missing name is not reported as an error.
 */
#include "tools/agent_context.h"

#include <nlohmann/json.hpp>

#include "config/paths.h"

namespace tarvenix::tools {

void set_agent_context(nlohmann::json& input, std::string_view agent) {
    if (!input.is_object()) return;
    input[std::string(kAgentContextKey)] = std::string(agent);
}

std::string agent_from_context(const nlohmann::json& input) {
    if (input.is_object()) {
        auto it = input.find(kAgentContextKey);
        if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(config::kDefaultAgent);
}

}  // namespace tarvenix::tools
