// The episodes route: the recent exchanges of one agent in one session, from the episode log.
// (The agent's session list is answered with the agent routes.)
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/agents/:agent_name/episodes?session_id=...: the newest 50 episodes of the agent
// in that session ("web_default" without one), newest first, as a JSON array; [] when the log
// cannot be read. A refused agent name is 400 with [].
Response list_agent_episodes_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
