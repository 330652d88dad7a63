#include "approval/web.h"

#include <fmt/format.h>

#include "common/uuid.h"

namespace tarvenix::approval {

bool WebApprovalProvider::request_tool_approval(std::string_view agent, std::string_view tool,
                                                const nlohmann::json& input, std::string_view session) {
    return ask(agent, tool_request_text(agent, tool, input), session).value_or(false);
}

bool WebApprovalProvider::request_plan_approval(std::string_view agent, std::string_view plan,
                                                std::span<const std::string> tools, std::string_view session) {
    return decide_plan(agent, plan, tools, session) == PlanDecision::Approved;
}

PlanDecision WebApprovalProvider::decide_plan(std::string_view agent, std::string_view plan,
                                              std::span<const std::string> tools, std::string_view session) {
    auto answer = ask(agent, fmt::format("{}:\n{}", plan_heading(agent, tools), plan), session);
    if (!answer) return PlanDecision::Replaced;
    return *answer ? PlanDecision::Approved : PlanDecision::Refused;
}

std::optional<bool> WebApprovalProvider::ask(std::string_view agent, std::string context, std::string_view session) {
    {
        std::lock_guard lock(always_mutex_);
        if (always_approve_) return true;
    }
    std::string id = new_uuid();
    auto [reply, answer] = oneshot<bool>();
    std::optional<Pending> replaced;
    {
        std::lock_guard lock(pending_mutex_);
        replaced = std::exchange(pending_, Pending{id, std::move(reply)});
    }
    replaced.reset();  // the older request ends without an answer
    // The reply slot is filled before the event goes out, so an immediate answer finds it.
    if (event_bus_) {
        event_bus_->publish(events::Event(events::Event::ApprovalNeeded{std::string(agent), std::move(context), id},
                                          std::string(session)));
    }
    // Only a replacement drops the sender unanswered: respond always sends.
    return answer.recv();
}

void WebApprovalProvider::respond(bool approved, bool always, std::optional<std::string_view> id) {
    std::optional<Pending> taken;
    if (id) {
        // A card answers only its own request: a stale one must not approve, or turn on
        // always-approve for, a plan the operator never saw.
        {
            std::lock_guard lock(pending_mutex_);
            if (!pending_ || pending_->id != *id) return;
            taken = std::exchange(pending_, std::nullopt);
        }
        if (approved && always) {
            std::lock_guard lock(always_mutex_);
            always_approve_ = true;
        }
    } else {
        if (approved && always) {
            std::lock_guard lock(always_mutex_);
            always_approve_ = true;
        }
        std::lock_guard lock(pending_mutex_);
        taken = std::exchange(pending_, std::nullopt);
    }
    if (taken) (void)taken->reply.send(approved);  // a receiver already gone is no matter
}

}  // namespace tarvenix::approval
