// The settings routes, which read and replace the daemon's shared Config, and the reload
// route, which replaces it with the global configuration file.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/settings: the shared Config, secrets masked.
Response get_settings_handler(const AppState& state, RouteInput& input);

// POST /api/settings: saves the body (a mask sent back keeps the stored secret) to the
// global file and Alpha's file, then replaces the shared Config. A failed write of either
// file is answered as that failure; the shared Config changes only when the global file was
// written.
Response save_settings_handler(const AppState& state, RouteInput& input);

// POST /api/reload: the global file becomes the shared Config. A file that exists but cannot
// be used is answered as the failure, and the running Config stays.
Response reload_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
