// The agent routes: list, create and delete agents (folders of the persona root), read and
// save an agent's own configuration, and list the sessions it took part in. A name from the
// path or the body passes the agent-name rule first; a refused one is answered 400 in the
// route's own shape and nothing is touched.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/agents: {"agents":[...]}, "Alpha" always among them.
Response list_agents_handler(const AppState& state, RouteInput& input);
// POST /api/agents: the folder, its config.toml (masked secrets take the shared Config's
// values), the channel and the persona files.
Response create_agent_handler(const AppState& state, RouteInput& input);
// DELETE /api/agents/:agent_name: removes the agent's folder only; never Alpha's.
Response delete_agent_handler(const AppState& state, RouteInput& input);
// GET /api/agents/:agent_name/config: the agent's configuration, secrets masked.
Response get_agent_config_handler(const AppState& state, RouteInput& input);
// POST /api/agents/:agent_name/config: saves the agent's own file; the shared Config stays.
Response save_agent_config_handler(const AppState& state, RouteInput& input);
// GET /api/agents/:agent_name/sessions: the agent's session ids, or {"error":...}.
Response list_agent_sessions_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
