// The browser's colour themes: the built-in ones and the folder of theme files that
// GET /api/themes lists, seeding the built-ins into a folder that is missing or empty.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "web/http.h"

namespace tarvenix::web {

struct Theme {
    std::string_view id;
    std::string_view name;
    bool is_dark = false;
    // The colour roles in ascending key order, the order they are written in.
    std::array<std::pair<std::string_view, std::string_view>, 14> colors;
};

// In seeding order; the first is the browser's default.
extern const std::array<Theme, 10> BUILTIN_THEMES;

bool is_builtin_theme(std::string_view id);

// A built-in theme's file: pretty JSON, members id, name, isDark, colors; no final line break.
std::string builtin_theme_file(const Theme& theme);

// The answer of GET /api/themes, always status 200: {"themes":[...]} with every readable
// ".json" file of themes_dir() in listing order, or {"error":"Failed to create themes dir: ..."}.
Response list_themes();

}  // namespace tarvenix::web
