// The database behind what the agent turn and the model provider are handed: the user
// profile and the agents' skills, the stored LLM providers and their keys from the vault.
// Both hold no state and read the database afresh on every call; any thread may use them.
#pragma once

#include <memory>

#include "agent/agent.h"
#include "agent/knowledge.h"
#include "config/shared_config.h"
#include "models/universal_provider.h"

namespace tarvenix::main {

std::shared_ptr<const agent::Knowledge> database_knowledge();
std::shared_ptr<const models::ProviderRecords> database_provider_records();

// Alpha, the default agent, as the daemon and the terminal build it around their own model,
// tools, approvals, events, memory and knowledge: its texts, episode log and persona folder,
// and the approval and streaming switches of `config`.
struct AlphaParts {
    std::shared_ptr<models::LlmProvider> llm;
    std::shared_ptr<tools::ToolRegistry> registry;
    std::shared_ptr<approval::ApprovalProvider> approval;
    std::shared_ptr<const events::EventBus> event_bus;
    std::shared_ptr<memory::MemoryStore> memory;
    std::shared_ptr<const agent::Knowledge> knowledge;
};
agent::Agent make_alpha(AlphaParts parts, const config::SharedConfig& config);

}  // namespace tarvenix::main
