// The appearance routes: the browser's appearance document, stored whole in the database,
// and the theme files of themes_dir(). Theme ids become file names, so only ids of 1 to 64
// ASCII letters, digits, "-" and "_" reach the folder; any other is refused with 400.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/appearance: the stored text as it is, "{}" before the first save.
Response get_appearance_handler(const AppState& state, RouteInput& input);
// POST /api/appearance: any JSON value, stored compact with its keys in ascending order.
Response save_appearance_handler(const AppState& state, RouteInput& input);

// GET /api/themes: list_themes().
Response list_themes_handler(const AppState& state, RouteInput& input);
// POST /api/themes: any JSON value, written pretty to "<id>.json"; the id is its "id" text,
// else "unknown". {"status":"ok"} or {"error":...}.
Response save_theme_handler(const AppState& state, RouteInput& input);
// DELETE /api/themes/:id: removes "<id>.json"; built-in ids are refused.
Response delete_theme_handler(const AppState& state, RouteInput& input);

// The theme id rule: none when `id` may name a theme file, else the refusal's text.
std::optional<std::string> refuse_theme_id(std::string_view id);

}  // namespace tarvenix::web
