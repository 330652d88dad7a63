#include "agent/turn.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/knowledge.h"
#include "agent/step_runner.h"
#include "approval/provider.h"
#include "common/log.h"
#include "config/persona.h"
#include "events/event_bus.h"
#include "memory/episode_log.h"
#include "memory/memory_store.h"
#include "tools/tool_registry.h"

namespace tarvenix::agent {
namespace {

constexpr std::string_view kInstruction =
    "INSTRUCTION: Using the tool results (if any) and your knowledge, provide a comprehensive response to the "
    "user's message. You CANNOT execute tools from here. Do NOT output any JSON tool calls or tool formats. Just "
    "respond with conversational text to the user. If a tool was executed, summarize its result directly in your "
    "text.";

std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::agent"); }

// Long-term memory, then the recent exchanges of the session, oldest first. A store that
// fails leaves its section out.
std::string context_text(const Agent& agent, const AgentMessage& message, const std::string& session) {
    std::string context;
    if (const auto& memory = agent.memory()) {
        auto entries = memory->recall(message.content, kRecalledMemories);
        if (entries && !entries->empty()) {
            context += "RELEVANT KNOWLEDGE (LONG-TERM MEMORY):\n";
            for (size_t i = 0; i < entries->size(); ++i)
                context += fmt::format("{}. {}\n", i + 1, (*entries)[i].content);
            context += "\n";
        }
    }
    if (const auto& episodes = agent.episodes()) {
        auto recent = episodes->recent_episodes(agent.name(), session, kHistoryExchanges);
        if (recent && !recent->empty()) {
            context += "RECENT CONVERSATION HISTORY (SHORT-TERM MEMORY):\n";
            for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
                context += fmt::format("User: {}\n{}: {}\n\n", it->task, agent.name(), it->outcome);
            }
        }
    }
    return context;
}

// The base sentence with the persona, the user profile and the agent's skills. A part that
// cannot be read is left out.
std::string system_text(const Agent& agent) {
    std::string system = "You are a helpful AI assistant.";
    std::string persona = config::load_persona(agent.name(), agent.persona_dir());
    if (!persona.empty()) system += "\n\n# AGENT PERSONALITY CONFIGURATION\n" + persona;

    const auto& knowledge = agent.knowledge();
    if (!knowledge) return system;
    if (auto summary = knowledge->profile_summary(); summary && *summary && !(*summary)->empty()) {
        system += "\n\n# PERSISTENT USER PROFILE CONTEXT\n" + **summary;
    }

    if (auto skills = knowledge->skills(agent.name()); skills && !skills->empty()) {
        system += "\n\n# SPECIALIZED SKILLS & PROCEDURES\n";
        system += "You possess the following specialized skills. Follow their instructions strictly when relevant:\n\n";
        for (const auto& skill : *skills) {
            system += fmt::format("## {}\nDescription: {}\nInstructions:\n{}\n\n", skill.name, skill.description,
                                  skill.content);
        }
    }
    return system;
}

std::string final_prompt(std::string_view system, std::string_view context, std::string_view results,
                         std::string_view content) {
    std::string prompt = "SYSTEM: ";
    prompt += system;
    prompt += "\n\n";
    if (!context.empty()) prompt += fmt::format("CONTEXT:\n{}\n", context);
    if (!results.empty()) prompt += fmt::format("TOOL RESULTS:\n{}\n", results);
    prompt += "\n";
    prompt += kInstruction;
    prompt += "\n\nUSER: ";
    prompt += content;
    return prompt;
}

// The plan as the operator sees it, which may travel as an event: inputs with keys masked.
Plan shown_plan(const Plan& plan) {
    Plan shown = plan;
    for (auto& step : shown.steps) {
        if (step.tool_input) step.tool_input = mask_secret_inputs(*step.tool_input);
    }
    return shown;
}

// Publishes a stream's pieces as TaskProgress events, in order, and joins their clear text.
class PieceForwarder {
public:
    PieceForwarder(std::string agent_name, std::shared_ptr<const events::EventBus> bus, std::string session,
                   TurnSecrets secrets)
        : agent_name_(std::move(agent_name)),
          bus_(std::move(bus)),
          session_(std::move(session)),
          masker_(std::move(secrets)) {}

    void push(const std::string& piece) {
        text_ += piece;
        std::string shown = masker_.push(piece);
        // One event per piece, an empty one included, unless the masker kept the piece back.
        if (shown.empty() && masker_.holding()) return;
        publish(std::move(shown));
    }

    // The stream is over: what the masker held back goes out, and the clear text comes back.
    std::string finish() {
        if (masker_.holding()) publish(masker_.finish());
        return std::move(text_);
    }

private:
    void publish(std::string shown) {
        if (!bus_) return;
        bus_->publish(events::Event(events::Event::TaskProgress{agent_name_, std::move(shown)}, session_));
    }

    const std::string agent_name_;
    const std::shared_ptr<const events::EventBus> bus_;
    const std::string session_;
    StreamMasker masker_;
    std::string text_;
};

// Forwards the pieces sent to sender() on the sending thread itself: publishing waits for no
// browser (the event stream only queues frames), so the pieces need no thread of their own
// to keep the model's reply flowing. A failure stops the forwarding: the sender refuses what
// follows, so the stream ends, and finish() throws it.
class DirectForwarder {
public:
    DirectForwarder(std::string agent_name, std::shared_ptr<const events::EventBus> bus, std::string session,
                    TurnSecrets secrets)
        : state_(std::make_shared<State>(
              PieceForwarder(std::move(agent_name), std::move(bus), std::move(session), std::move(secrets)))) {}

    Sender<std::string> sender() const {
        return direct_channel<std::string>([state = state_](std::string&& piece) {
            std::lock_guard lock(state->mutex);
            if (state->done) return false;
            try {
                state->forwarder.push(piece);
                return true;
            } catch (...) {
                state->failure = std::current_exception();
                state->done = true;
                return false;
            }
        });
    }

    // The stream is over: the clear text, or the failure thrown. A sender the model client
    // still keeps is refused from now on.
    std::string finish() {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
        if (state_->failure) std::rethrow_exception(state_->failure);
        return state_->forwarder.finish();
    }

private:
    struct State {
        explicit State(PieceForwarder f) : forwarder(std::move(f)) {}
        std::mutex mutex;  // guards everything below
        PieceForwarder forwarder;
        std::exception_ptr failure;
        bool done = false;  // failed, or finished
    };
    std::shared_ptr<State> state_;  // shared with the senders
};

// What the gate decided about a plan.
struct GateOutcome {
    std::optional<std::string> refusal;  // set when the plan must not run
    ApprovedTools approved;              // one entry per step, resolved once
};

// Resolves every step's tool once; the steps run exactly these. The plan goes to the operator
// when it names a tool that the registry knows; without a provider such a plan is refused.
// A step whose tool was not found is no reason to ask: it can only fail "Tool not found".
GateOutcome approval_gate(const Agent& agent, const Plan& plan, const std::string& session) {
    GateOutcome outcome;
    outcome.approved.resize(plan.steps.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& tool = plan.steps[i].tool_to_use;
        if (!tool) continue;
        outcome.approved[i] = agent.tools().get(*tool);
        if (outcome.approved[i] && std::find(names.begin(), names.end(), *tool) == names.end()) {
            names.push_back(*tool);
        }
    }
    if (names.empty()) return outcome;

    if (!agent.approval()) {
        outcome.refusal = std::string(kNoApprover);
        return outcome;
    }
    switch (agent.approval()->decide_plan(agent.name(), shown_plan(plan).to_markdown(), names, session)) {
        case approval::PlanDecision::Approved: break;
        case approval::PlanDecision::Refused: outcome.refusal = std::string(kPlanRejected); break;
        case approval::PlanDecision::Replaced: outcome.refusal = std::string(kApprovalReplaced); break;
    }
    return outcome;
}

}  // namespace

std::string session_of(const AgentMessage& message) {
    if (message.metadata && message.metadata->is_object()) {
        auto it = message.metadata->find(kSessionKey);
        if (it != message.metadata->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(kDefaultSession);
}

std::string forward_stream_chunks(std::string agent_name, Receiver<std::string> pieces,
                                  std::shared_ptr<const events::EventBus> event_bus, std::string session_id,
                                  TurnSecrets secrets) {
    PieceForwarder forwarder(std::move(agent_name), std::move(event_bus), std::move(session_id), std::move(secrets));
    while (auto piece = pieces.recv()) forwarder.push(*piece);
    return forwarder.finish();
}

std::string forwarded_text(const std::string& agent_name, const std::function<std::string()>& forwarded) {
    try {
        return forwarded();
    } catch (const std::exception& e) {
        // The text comes from the library, never from the pieces.
        logger()->warn("Agent {} lost its streamed answer: forwarding the stream failed: {}", agent_name, e.what());
        return std::string();
    }
}

Result<std::string> process_message(Agent& agent, AgentMessage message) {
    auto log = logger();
    log->info("Agent {} received message from {}: {}", agent.name(), message.from, message.content);
    const std::string session = session_of(message);
    const auto& bus = agent.event_bus();
    auto publish = [&](events::Event::Variant event) {
        if (bus) bus->publish(events::Event(std::move(event), session));
    };

    std::string context = context_text(agent, message, session);

    // A failed planning request leaves the turn without a plan; the answer is asked for anyway.
    TurnSecrets secrets;
    std::string results;
    if (auto plan = agent.create_plan(message.content, context)) {
        if (agent.require_approval) {
            GateOutcome gate = approval_gate(agent, *plan, session);
            if (gate.refusal) {
                log->error("Agent {}: {}", agent.name(), *gate.refusal);
                publish(events::Event::Error{agent.name(), *gate.refusal});
                return fail(*gate.refusal);
            }
            results = run_plan_steps(agent, *plan, session, secrets, &gate.approved);
        } else {
            results = run_plan_steps(agent, *plan, session, secrets);
        }
    } else {
        log->warn("Agent {} could not make a plan: {}", agent.name(), plan.error().display());
    }

    std::string prompt = final_prompt(system_text(agent), context, results, message.content);

    std::optional<std::string> answer;
    std::string error_text;
    if (agent.streaming) {
        DirectForwarder forwarder(agent.name(), bus, session, secrets);
        auto streamed = agent.llm().complete_stream(prompt, forwarder.sender());
        // Every piece is out before the answer or the failure that follows them.
        std::string text = forwarded_text(agent.name(), [&] { return forwarder.finish(); });
        if (streamed) {
            answer = secrets.mask(text);
            log->info("Agent {} responded via stream: {}", agent.name(), *answer);
        } else {
            error_text = secrets.mask(streamed.error().display());
            log->error("Agent {} error generating streaming response: {}", agent.name(), error_text);
        }
    } else {
        auto reply = agent.llm().complete(prompt);
        if (reply) {
            answer = secrets.mask(*reply);
            log->info("Agent {} responded: {}", agent.name(), *answer);
        } else {
            error_text = secrets.mask(reply.error().display());
            log->error("Agent {} error generating response: {}", agent.name(), error_text);
        }
    }

    if (answer) {
        publish(events::Event::TaskEnd{agent.name(), *answer});
    } else {
        publish(events::Event::Error{agent.name(), error_text});
    }
    if (const auto& episodes = agent.episodes()) {
        auto recorded =
            episodes->record_episode(agent.name(), session, message.content, answer ? *answer : "Error: " + error_text);
        if (!recorded) {
            log->warn("Failed to record episode for agent '{}': {}", agent.name(), recorded.error().message());
        }
    }
    if (answer) return *std::move(answer);
    return fail(error_text);
}

void run_agent_inbox(Agent agent) {
    // Only the senders handed out keep the inbox open from here on.
    agent.inbox_sender_ = Sender<AgentMessage>(nullptr);
    while (auto message = agent.inbox_receiver().recv()) {
        (void)process_message(agent, *std::move(message));
    }
}

}  // namespace tarvenix::agent
