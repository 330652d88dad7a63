// Asking the operator to approve what an agent is about to do: the interface, the decision
// codes of chat approvals, and the texts every form shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvenix::approval {

// How a plan approval ended: a request that a newer one took the place of was answered by
// nobody, so it is no refusal.
enum class PlanDecision : uint8_t { Approved, Refused, Replaced };

// Shared between threads. True approves; every failure inside a provider is a refusal.
// `session` is the session of the asking turn, for providers that report it along.
class ApprovalProvider {
public:
    virtual ~ApprovalProvider() = default;
    virtual bool request_tool_approval(std::string_view agent, std::string_view tool, const nlohmann::json& input,
                                       std::string_view session = {}) = 0;
    // `plan` is the plan's markdown; `tools` the names it uses, in the caller's order.
    virtual bool request_plan_approval(std::string_view agent, std::string_view plan,
                                       std::span<const std::string> tools, std::string_view session = {}) = 0;
    // The plan approval with how it ended; a provider whose requests are never replaced
    // answers it through request_plan_approval.
    virtual PlanDecision decide_plan(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                                     std::string_view session = {});
};

// The decision a chat channel hands to its waiting approval; a reply channel that closes
// without one counts as Deny.
enum class ApprovalReply : uint8_t { Approve = 0, Deny = 1, ApproveAlways = 2 };

// "Agent 'A' proposes the following plan", "... wants to run plan using tool 'x'" or
// "... wants to run plan using tools 'x', 'y'".
std::string plan_heading(std::string_view agent, std::span<const std::string> tools);
// The request text of a tool approval, the input as pretty JSON.
std::string tool_request_text(std::string_view agent, std::string_view tool, const nlohmann::json& input);

}  // namespace tarvenix::approval
