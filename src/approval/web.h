// The daemon's one approval provider for the browser: it publishes each request as an
// ApprovalNeeded event and waits, without a time limit, for the approve route's answer.
// Every agent that holds it shares its one pending request and its always-approve switch.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "approval/provider.h"
#include "common/channel.h"
#include "events/event_bus.h"

namespace tarvenix::approval {

class WebApprovalProvider final : public ApprovalProvider {
public:
    explicit WebApprovalProvider(std::shared_ptr<const events::EventBus> event_bus)
        : event_bus_(std::move(event_bus)) {}

    // The ApprovalNeeded event carries `session`.
    bool request_tool_approval(std::string_view agent, std::string_view tool, const nlohmann::json& input,
                               std::string_view session = {}) override;
    bool request_plan_approval(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                               std::string_view session = {}) override;
    // A request that a newer one replaced ends Replaced.
    PlanDecision decide_plan(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                             std::string_view session = {}) override;

    // The operator's answer. With an id it answers only the pending request of that id and
    // is otherwise ignored entirely; without one it answers whatever request is pending.
    // `always` together with `approved` approves every later request of every agent.
    void respond(bool approved, bool always, std::optional<std::string_view> id = std::nullopt);

private:
    // A newer request's sender replaces an older one, which then ends without an answer.
    struct Pending {
        std::string id;
        OneShotSender<bool> reply;
    };
    // The operator's answer; none when a newer request replaced this one.
    std::optional<bool> ask(std::string_view agent, std::string context, std::string_view session);

    std::shared_ptr<const events::EventBus> event_bus_;
    // The two mutexes are never held at the same time.
    std::mutex always_mutex_;
    bool always_approve_ = false;  // guarded by always_mutex_; once true, stays true
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;  // guarded by pending_mutex_
};

}  // namespace tarvenix::approval
