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
// starts the update task and answers at once; one installation at a time.
Response trigger_update_handler(const AppState& state, RouteInput& input);

// How the trigger starts its task; by default update::web_update_task on a thread of its own,
// unless this build cannot install at all. A failure is the trigger's answer.
using UpdateTaskStarter =
    std::function<Status(std::string version, std::string download_url, update::InstallSlot slot)>;
// Replaces the starter and the program file whose installation the trigger holds (empty: the
// running program's), as tests install and restart elsewhere; returns the starter it replaced.
UpdateTaskStarter replace_update_task_starter(UpdateTaskStarter starter, std::filesystem::path executable = {});

}  // namespace tarvenix::web
