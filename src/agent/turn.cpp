#include "agent/turn.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/knowledge.h"
#include "agent/step_runner.h"
#include "approval/provider.h"
#include "common/blocking_pool.h"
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

// Unlike the future of std::async, a pool task's future does not wait for the task when it goes.
struct ForwarderWait {
    std::future<std::string>& forwarder;
    ~ForwarderWait() {
        if (forwarder.valid()) forwarder.wait();
    }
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
    StreamMasker masker(std::move(secrets));
    auto publish = [&](std::string shown) {
        if (!event_bus) return;
        event_bus->publish(events::Event(events::Event::TaskProgress{agent_name, std::move(shown)}, session_id));
    };
    std::string text;
    while (auto piece = pieces.recv()) {
        text += *piece;
        std::string shown = masker.push(*piece);
        // One event per piece, an empty one included, unless the masker kept the piece back.
        if (shown.empty() && masker.holding()) continue;
        publish(std::move(shown));
    }
    if (masker.holding()) publish(masker.finish());
    return text;
}

std::string forwarded_text(const std::string& agent_name, std::future<std::string>& forwarder) {
    try {
        return forwarder.get();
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
    // Waited for at the end of the turn at the latest: after a failed request the turn does
    // not wait for it before reporting, but nothing it started outlives it.
    std::future<std::string> forwarder;
    ForwarderWait wait_at_end{forwarder};
    if (agent.streaming) {
        auto [sender, receiver] = bounded_channel<std::string>(kStreamCapacity);
        forwarder = blocking_pool().submit(
            [name = agent.name(), pieces = std::move(receiver), bus, session, secrets]() mutable {
                return forward_stream_chunks(std::move(name), std::move(pieces), std::move(bus), std::move(session),
                                             std::move(secrets));
            });
        // The sender goes with the request, so the channel closes when the request is over.
        auto streamed = agent.llm().complete_stream(prompt, std::move(sender));
        if (streamed) {
            answer = secrets.mask(forwarded_text(agent.name(), forwarder));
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
