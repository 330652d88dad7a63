// The update routes: what the update server offers, and an installation started from the
// browser, which restarts the daemon when it succeeds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "update/update_install.h"
#include "web/router.h"

namespace tarvenix::web {

// GET /api/update/check: UpdateCheckResponse, status 200 whatever the server did.
Response check_update_handler(const AppState& state, RouteInput& input);

// POST /api/update/trigger: asks the server again and, for a newer version than this one,
// starts the update task (AppState::start_update_task) and answers at once; one installation
// at a time.
Response trigger_update_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
