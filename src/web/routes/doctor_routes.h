// The diagnostics routes: the doctor's report and the repair of the home folder.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/doctor: the report, with the shared Config's gateway port (1627 when unset) as
// the port this server holds.
Response doctor_handler(const AppState& state, RouteInput& input);

// POST /api/doctor/fix: {"status": "success"} after a complete repair, else the failure.
// A body is never read.
Response doctor_fix_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
