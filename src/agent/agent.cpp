/*
 * Builds agents and their messages, and asks the model for a plan. Both constructors end in the
 * longer one, which opens the inbox; optional parts are then moved in one call at a time, each
 * call handing the agent on by value. Planning joins the registry's tool texts with the objective,
 * sends that to the provider and parses the reply.
 */
#include "agent/agent.h"

#include "common/uuid.h"
#include "tools/tool_registry.h"

namespace tarvenix::agent {
// Inside the parentheses the names mean the parameters, which hide the members of the same name.
AgentMessage::AgentMessage(std::string from, std::string to, std::string content)
    : id(new_uuid()), from(std::move(from)), to(std::move(to)), content(std::move(content)) {}

Agent::Agent(std::string name, std::shared_ptr<models::LlmProvider> llm, std::shared_ptr<tools::ToolRegistry> tools)
    : Agent(std::move(name), {}, {}, std::move(llm), std::move(tools)) {}

Agent::Agent(std::string name, std::string description, std::string system_prompt,
             std::shared_ptr<models::LlmProvider> llm, std::shared_ptr<tools::ToolRegistry> tools)
    : name_(std::move(name)),
      description_(std::move(description)),
      system_prompt_(std::move(system_prompt)),
      llm_(std::move(llm)),
      tools_(std::move(tools)),
      inbox_sender_(nullptr),
      inbox_receiver_(nullptr) {
    // The two ends come as a pair, so the members start out null and are filled here.
    auto [sender, receiver] = bounded_channel<AgentMessage>(kInboxCapacity);
    inbox_sender_ = std::move(sender);
    inbox_receiver_ = std::move(receiver);
}

// Callable only on an expiring agent; the result is a new object and the old one is left
// moved-from.
Agent Agent::with_approval(std::shared_ptr<approval::ApprovalProvider> approval) && {
    approval_ = std::move(approval);
    return std::move(*this);
}

Agent Agent::with_event_bus(std::shared_ptr<const events::EventBus> event_bus) && {
    event_bus_ = std::move(event_bus);
    return std::move(*this);
}

Agent Agent::with_episodes(std::shared_ptr<memory::EpisodeStore> episodes) && {
    episodes_ = std::move(episodes);
    return std::move(*this);
}

Agent Agent::with_memory(std::shared_ptr<memory::MemoryStore> memory) && {
    memory_ = std::move(memory);
    return std::move(*this);
}

Agent Agent::with_knowledge(std::shared_ptr<const Knowledge> knowledge) && {
    knowledge_ = std::move(knowledge);
    return std::move(*this);
}

Agent Agent::with_persona_dir(std::filesystem::path persona_dir) && {
    persona_dir_ = std::move(persona_dir);
    return std::move(*this);
}

models::LlmResult<Plan> Agent::create_plan(std::string_view objective, std::string_view context) const {
    std::string prompt = planning_prompt(objective, context, tools_->tool_definitions_text());
    auto reply = llm_->complete(prompt);
    // The provider's error goes to the caller unchanged, and nothing is parsed.
    if (!reply) return std::unexpected(reply.error());
    return parse_plan(std::string(objective), *reply);
}

}  // namespace tarvenix::agent
