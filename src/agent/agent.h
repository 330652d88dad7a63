// One configured agent at run time, and the messages handed to it. An agent is built, given
// its optional parts, then owned by one thread that runs one turn at a time on it; the parts
// it holds by shared reference may be shared with other agents and threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/plan.h"
#include "common/channel.h"
#include "models/llm_provider.h"

namespace tarvenix::approval {
class ApprovalProvider;
}
namespace tarvenix::events {
class EventBus;
}
namespace tarvenix::memory {
class EpisodeStore;
class MemoryStore;
}  // namespace tarvenix::memory
namespace tarvenix::tools {
class ToolRegistry;
}

namespace tarvenix::agent {

class Knowledge;

struct AgentMessage {
    // A fresh random id; no metadata.
    AgentMessage(std::string from, std::string to, std::string content);

    std::string id;  // version-4 UUID, lower-case hyphenated
    std::string from;
    std::string to;
    std::string content;
    // The turn reads the text under "session_id"; absent until a caller sets it.
    std::optional<nlohmann::json> metadata;
};

// Room of every agent's inbox.
inline constexpr size_t kInboxCapacity = 100;

class Agent;
void run_agent_inbox(Agent agent);

class Agent {
public:
    Agent(std::string name, std::shared_ptr<models::LlmProvider> llm, std::shared_ptr<tools::ToolRegistry> tools);
    // The form the console, the daemon and the chat runner use; the turn reads neither text.
    Agent(std::string name, std::string description, std::string system_prompt,
          std::shared_ptr<models::LlmProvider> llm, std::shared_ptr<tools::ToolRegistry> tools);
    Agent(Agent&&) noexcept = default;
    Agent& operator=(Agent&&) noexcept = default;

    // Each sets one part, replacing (and releasing) what was set before.
    Agent with_approval(std::shared_ptr<approval::ApprovalProvider> approval) &&;
    Agent with_event_bus(std::shared_ptr<const events::EventBus> event_bus) &&;
    Agent with_episodes(std::shared_ptr<memory::EpisodeStore> episodes) &&;
    Agent with_memory(std::shared_ptr<memory::MemoryStore> memory) &&;
    // Without it the turn shows the model no user profile and no skills.
    Agent with_knowledge(std::shared_ptr<const Knowledge> knowledge) &&;
    // The folder that holds one persona folder per agent.
    Agent with_persona_dir(std::filesystem::path persona_dir) &&;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    const std::string& system_prompt() const { return system_prompt_; }
    const std::optional<std::filesystem::path>& persona_dir() const { return persona_dir_; }
    models::LlmProvider& llm() const { return *llm_; }
    const tools::ToolRegistry& tools() const { return *tools_; }
    const std::shared_ptr<approval::ApprovalProvider>& approval() const { return approval_; }
    const std::shared_ptr<const events::EventBus>& event_bus() const { return event_bus_; }
    const std::shared_ptr<memory::EpisodeStore>& episodes() const { return episodes_; }
    const std::shared_ptr<memory::MemoryStore>& memory() const { return memory_; }
    const std::shared_ptr<const Knowledge>& knowledge() const { return knowledge_; }

    // A copy for whoever shall send the agent messages. Because the agent holds one too, the
    // inbox stays open while the agent exists.
    Sender<AgentMessage> inbox_sender() const { return inbox_sender_; }
    Receiver<AgentMessage>& inbox_receiver() { return inbox_receiver_; }

    // Shows the model every tool and asks it for a plan; every reply yields a plan, and only
    // the planning request itself can fail.
    models::LlmResult<Plan> create_plan(std::string_view objective, std::string_view context) const;

    // Set by the caller after building, from the configuration (absent counts as on).
    bool require_approval = true;  // put a plan that uses a known tool to the approval provider
    bool streaming = true;         // request the final answer as a stream

private:
    friend void run_agent_inbox(Agent agent);  // lets go of the agent's own sending side

    std::string name_;
    std::string description_;
    std::string system_prompt_;
    std::optional<std::filesystem::path> persona_dir_;
    std::shared_ptr<models::LlmProvider> llm_;
    std::shared_ptr<tools::ToolRegistry> tools_;
    Sender<AgentMessage> inbox_sender_;
    Receiver<AgentMessage> inbox_receiver_;
    std::shared_ptr<approval::ApprovalProvider> approval_;
    std::shared_ptr<const events::EventBus> event_bus_;
    std::shared_ptr<memory::EpisodeStore> episodes_;
    std::shared_ptr<memory::MemoryStore> memory_;
    std::shared_ptr<const Knowledge> knowledge_;
};

}  // namespace tarvenix::agent
