// The agent turn: one agent answers one message. Context from memory and the session's
// history, a plan from the model, the operator's approval, the tool steps, the final answer;
// the outcome goes out as events, log records and one episode.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/redaction.h"
#include "common/channel.h"
#include "common/error.h"

namespace tarvenix::events {
class EventBus;
}

namespace tarvenix::agent {

// Fixed values of a turn.
inline constexpr size_t kRecalledMemories = 3;
inline constexpr size_t kHistoryExchanges = 5;
inline constexpr size_t kStreamCapacity = 100;
inline constexpr std::string_view kSessionKey = "session_id";
inline constexpr std::string_view kDefaultSession = "web_default";
inline constexpr std::string_view kPlanRejected = "Plan rejected by user.";
// The operator answered a newer request in this one's place; nobody refused this plan.
inline constexpr std::string_view kApprovalReplaced = "Approval request replaced by a newer one.";
// A plan that needs approval while nobody can give it is refused, never run.
inline constexpr std::string_view kNoApprover = "Plan refused: approval is required but no approval provider is set.";

// The text under "session_id" when the metadata is an object holding a JSON string there,
// the empty string included; otherwise "web_default".
std::string session_of(const AgentMessage& message);

// Runs one turn to its end on the caller's thread; the caller holds the agent alone
// throughout. Returns the answer as published (credential values masked). Fails with
// "Plan rejected by user.", kApprovalReplaced or kNoApprover when the plan is refused (then no final request is
// made and no episode recorded), and with the model's error text when the final request
// fails (the episode then records "Error: " and that text).
Result<std::string> process_message(Agent& agent, AgentMessage message);

// Joins the pieces in the order received until the channel closes, publishing each as a
// TaskProgress of `agent_name` and `session_id` when a bus is given, and waiting for each
// publication before taking the next piece; an empty piece gives an empty chunk. Pieces that
// could complete a value of `secrets` are held back and published masked. Returns the clear text.
std::string forward_stream_chunks(std::string agent_name, Receiver<std::string> pieces,
                                  std::shared_ptr<const events::EventBus> event_bus, std::string session_id = {},
                                  TurnSecrets secrets = {});

// What forwarding a stream gave: the text `forwarded` returns; when it throws, the empty
// text, and a warning naming the agent is logged.
std::string forwarded_text(const std::string& agent_name, const std::function<std::string()>& forwarded);

// Owns the agent from now on and answers its inbox's messages one at a time, in order of
// arrival. The agent's own sending side is let go of, so the task ends once every other
// sending side is gone and the inbox is drained.
void run_agent_inbox(Agent agent);

}  // namespace tarvenix::agent
