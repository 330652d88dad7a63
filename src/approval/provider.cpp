/*
 * Builds the request wording shown to the operator and supplies the default plan decision, which
 * turns a provider's yes or no into Approved or Refused.
 */
#include "approval/provider.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace tarvenix::approval {

PlanDecision ApprovalProvider::decide_plan(std::string_view agent, std::string_view plan,
                                           std::span<const std::string> tools, std::string_view session) {
    // A bool cannot tell a replaced request from a refused one, so Replaced never comes from this
    // default; a provider that needs it overrides the method, as WebApprovalProvider does.
    return request_plan_approval(agent, plan, tools, session) ? PlanDecision::Approved : PlanDecision::Refused;
}

std::string plan_heading(std::string_view agent, std::span<const std::string> tools) {
    if (tools.empty()) return fmt::format("Agent '{}' proposes the following plan", agent);
    if (tools.size() == 1) return fmt::format("Agent '{}' wants to run plan using tool '{}'", agent, tools.front());
    std::string list;
    for (const auto& tool : tools) {
        // The separator goes in only once the list holds something: tools x and y give "'x', 'y'".
        if (!list.empty()) list += ", ";
        list += fmt::format("'{}'", tool);
    }
    return fmt::format("Agent '{}' wants to run plan using tools {}", agent, list);
}

std::string tool_request_text(std::string_view agent, std::string_view tool, const nlohmann::json& input) {
    return fmt::format("Agent '{}' wants to execute tool '{}' with input:\n{}", agent, tool,
                       json::dump(input, json::Writer::Style::Pretty));
}

}  // namespace tarvenix::approval
