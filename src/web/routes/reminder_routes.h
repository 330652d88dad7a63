// The reminder routes: list the pending reminders of every agent, add one, complete one.
// Completing keeps the row; it only leaves the pending list and the heartbeat's prompt.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/reminders: every pending reminder, earliest due first.
Response list_reminders_handler(const AppState& state, RouteInput& input);
// POST /api/reminders: {"status":"Reminder created successfully with ID: <id>"}.
Response create_reminder_handler(const AppState& state, RouteInput& input);
// DELETE /api/reminders/:id: the same answer whether or not the id was pending.
Response complete_reminder_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
