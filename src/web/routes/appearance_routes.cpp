/*
 * Serves the appearance settings, kept as one JSON text in the database, and the custom themes,
 * kept as one file per id in the themes folder. A theme id becomes a file name, so saving and
 * deleting both pass it through refuse_theme_id before they build a path. Theme answers carry
 * either a "status" or an "error" key, while appearance answers use "status" for failures too.
 */
#include "web/routes/appearance_routes.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/fs.h"
#include "config/agent_name.h"
#include "config/paths.h"
#include "db/user_profile.h"
#include "json/writer.h"
#include "web/responses.h"
#include "web/routes/theme_catalogue.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxThemeId = 64;

// Neither a dot nor a slash is accepted, so an id made of these characters is a single path
// component and ".json" is its only extension.
constexpr bool theme_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Response theme_answer(std::string_view key, std::string text, int status = 200) {
    return Response::from(write_json_answer(Json{{std::string(key), std::move(text)}}, status));
}

Response theme_error(std::string text, int status = 200) { return theme_answer("error", std::move(text), status); }

}  // namespace

// Returns the reason for refusal, or nothing when the id may be used. Since only ASCII is left by
// the time the length is tested, bytes equal characters: 64 pass, 65 are refused.
std::optional<std::string> refuse_theme_id(std::string_view id) {
    // The agent-name rule first, for its texts; then the narrower ASCII form, untrimmed.
    auto name = config::validate_agent_name(id);
    if (!name) return name.error().message();
    for (char c : id) {
        if (!theme_id_char(c)) return std::string(config::kAgentNameInvalid);
    }
    if (id.size() > kMaxThemeId) return "Theme id is longer than 64 characters";
    return std::nullopt;
}

// The stored text is sent as it is, without parsing, so the content type is set by hand.
Response get_appearance_handler(const AppState&, RouteInput&) {
    auto text = db::get_appearance();
    if (!text) return status_answer("Failed to retrieve appearance settings: " + text.error().message(), 500);
    Response r;
    r.set_header("Content-Type", "application/json");
    r.body = std::move(*text);
    return r;
}

// Any JSON value is accepted, not only an object; its shape is not checked here.
Response save_appearance_handler(const AppState&, RouteInput& input) {
    auto text = json::dump(std::get<Json>(input.body));
    if (auto saved = db::save_appearance(text); !saved) {
        return status_answer("Failed to save appearance settings: " + saved.error().message(), 500);
    }
    return status_answer("Appearance settings saved successfully");
}

Response list_themes_handler(const AppState&, RouteInput&) { return list_themes(); }

Response save_theme_handler(const AppState&, RouteInput& input) {
    const Json& theme = std::get<Json>(input.body);
    // A theme with no string id, such as {"id":5}, is stored as unknown.json, so all such themes
    // share one file.
    std::string id = "unknown";
    if (theme.is_object()) {
        if (auto it = theme.find("id"); it != theme.end() && it->is_string()) id = it->get<std::string>();
    }
    if (auto refused = refuse_theme_id(id)) return theme_error(std::move(*refused), 400);

    auto dir = config::themes_dir();
    (void)fs::create_dirs(dir);  // a folder that cannot be made fails the write below
    auto written = fs::write_file_atomic(dir / (id + ".json"), json::dump(theme, json::Writer::Style::Pretty));
    if (!written) return theme_error("Failed to save theme: " + written.error().message());
    return theme_answer("status", "ok");
}

Response delete_theme_handler(const AppState&, RouteInput& input) {
    std::string_view id = input.param("id");
    // Built-in ids are answered first, so they get the read-only text and not a failed unlink.
    if (is_builtin_theme(id)) return theme_error("Cannot delete built-in themes. They are read-only.");
    if (auto refused = refuse_theme_id(id)) return theme_error(std::move(*refused), 400);

    auto file = config::themes_dir() / (std::string(id) + ".json");
    // A theme that does not exist also ends here, as unlink fails for it.
    if (::unlink(file.c_str()) != 0) return theme_error("Failed to delete theme: " + os_error_text(errno));
    return theme_answer("status", "ok");
}

}  // namespace tarvenix::web
