// Approval on the terminal, for the console and the one-shot prompt.
#pragma once

#include "approval/provider.h"
#include "platform/terminal.h"

namespace tarvenix::approval {

// Asks a yes/no question on the terminal, default no. End of input, a read error and
// Ctrl+C all count as no.
class ConsoleApprovalProvider final : public ApprovalProvider {
public:
    // The terminal's descriptors; tests give others.
    explicit ConsoleApprovalProvider(platform::TerminalFds fds = {}) : fds_(fds) {}
    bool request_tool_approval(std::string_view agent, std::string_view tool, const nlohmann::json& input,
                               std::string_view session = {}) override;
    bool request_plan_approval(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                               std::string_view session = {}) override;

private:
    bool confirm(std::string_view question) const;
    platform::TerminalFds fds_;
};

}  // namespace tarvenix::approval
