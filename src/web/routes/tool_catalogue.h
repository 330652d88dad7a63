// What the browser's tools view lists: a fixed few built-in tools with catalogue texts of their
// own (not the registry's, which holds more tools and other texts), then every stored custom tool.
#pragma once

#include <nlohmann/json.hpp>

#include "web/router.h"

namespace tarvenix::web {

// {"built_in":[...],"custom":[...]}; "custom" is empty when the table cannot be read.
nlohmann::json tool_catalogue();

// GET /api/tools: the catalogue, always with status 200.
Response list_tools_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
