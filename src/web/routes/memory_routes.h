// The memory routes: list, add, delete and clear an agent's long-term memory, each once
// taking the agent from the path and once acting on Alpha. Each request opens the agent's memory file
// through LocalMemory, whose state every user of that file in this process shares. A file
// that exists but does not read as a memory list is never written here: adding, deleting and
// clearing refuse with a failure text and listing shows nothing.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/agents/:agent_name/memory: {"memories":[...]}, newest change first, no vectors.
Response list_agent_memories_handler(const AppState& state, RouteInput& input);
// POST /api/agents/:agent_name/memory: {"status":...,"id":...}; the id of the new entry or
// of the one the content was merged into.
Response add_agent_memory_handler(const AppState& state, RouteInput& input);
// DELETE /api/agents/:agent_name/memory: {"status":...}.
Response clear_agent_memory_handler(const AppState& state, RouteInput& input);
// DELETE /api/agents/:agent_name/memory/:id: {"status":...}; every entry of that id goes.
Response delete_agent_memory_handler(const AppState& state, RouteInput& input);

// The same for Alpha.
Response list_memories_handler(const AppState& state, RouteInput& input);
Response add_memory_handler(const AppState& state, RouteInput& input);
Response clear_memories_handler(const AppState& state, RouteInput& input);
Response delete_memory_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
