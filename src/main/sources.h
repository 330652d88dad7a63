// The database behind what the agent turn and the model provider are handed: the user
// profile and the agents' skills, the stored LLM providers and their keys from the vault.
// Both hold no state and read the database afresh on every call; any thread may use them.
#pragma once

#include <memory>

#include "agent/knowledge.h"
#include "models/universal_provider.h"

namespace tarvenix::main {

std::shared_ptr<const agent::Knowledge> database_knowledge();
std::shared_ptr<const models::ProviderRecords> database_provider_records();

}  // namespace tarvenix::main
