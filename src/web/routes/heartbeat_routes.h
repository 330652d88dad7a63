// The heartbeat routes: the recorded runs, and one run of one agent at once, outside its
// schedule, answered with that run's record.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/heartbeat/history: the 100 newest runs of all agents, newest first.
Response heartbeat_history_handler(const AppState& state, RouteInput& input);
// POST /api/heartbeat/run: waits for the run; its entry, also when the model failed. The
// run's models choose from the state's stored providers.
Response run_heartbeat_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
