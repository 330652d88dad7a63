/*
 * Holds the built-in colour themes as constants, writes them out as JSON files and answers with
 * whatever theme files the folder holds. The folder is the source of the answer: the constants
 * reach the browser only by being seeded to disk and read back with the other files. list_themes
 * drives this in a fixed order: needs_seeding decides, the folder and files are written, then
 * read_themes collects them. No state is kept between calls, so a file edited on disk shows in the
 * next answer.
 */
#include "web/routes/theme_catalogue.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "json/record.h"
#include "json/writer.h"

namespace tarvenix::web {

// An id also becomes the name of the seeded file, such as cyberpunk.json, so it must be unique and
// usable as a file name. The array sizes are fixed at ten themes and fourteen colours: one entry
// too many does not compile, but a missing one does and leaves empty strings, so change the sizes
// here and in the header together. All the text is string literals, so the views stay valid for
// the life of the process.
const std::array<Theme, 10> BUILTIN_THEMES = {
    Theme{"cyberpunk",
          "Cyberpunk (Default)",
          true,
          {{{"accent", "#bc13fe"},
            {"background", "#050508"},
            {"border", "rgba(0, 243, 255, 0.15)"},
            {"borderAccent", "rgba(188, 19, 254, 0.25)"},
            {"error", "#ef4444"},
            {"link", "#00f3ff"},
            {"primary", "#00f3ff"},
            {"success", "#10b981"},
            {"surface", "#0d0d16"},
            {"tertiary", "#151525"},
            {"text", "#ffffff"},
            {"textMuted", "#8b5cf6"},
            {"textSecondary", "#00f3ff"},
            {"warning", "#f59e0b"}}}},
    Theme{"minimalist",
          "Minimalist",
          false,
          {{{"accent", "#475569"},
            {"background", "#ffffff"},
            {"border", "#e2e8f0"},
            {"borderAccent", "#cbd5e1"},
            {"error", "#dc2626"},
            {"link", "#2563eb"},
            {"primary", "#0f172a"},
            {"success", "#16a34a"},
            {"surface", "#f8fafc"},
            {"tertiary", "#f1f5f9"},
            {"text", "#0f172a"},
            {"textMuted", "#94a3b8"},
            {"textSecondary", "#475569"},
            {"warning", "#d97706"}}}},
    Theme{"material",
          "Material Design",
          false,
          {{{"accent", "#03dac6"},
            {"background", "#fafafa"},
            {"border", "#e0e0e0"},
            {"borderAccent", "#bdbdbd"},
            {"error", "#f44336"},
            {"link", "#3f51b5"},
            {"primary", "#6200ee"},
            {"success", "#4caf50"},
            {"surface", "#ffffff"},
            {"tertiary", "#f5f5f5"},
            {"text", "#212121"},
            {"textMuted", "#9e9e9e"},
            {"textSecondary", "#666666"},
            {"warning", "#ff9800"}}}},
    Theme{"glassmorphism",
          "Glassmorphism",
          true,
          {{{"accent", "#3333ff"},
            {"background", "#1a0b2e"},
            {"border", "rgba(255, 255, 255, 0.1)"},
            {"borderAccent", "rgba(255, 255, 255, 0.2)"},
            {"error", "#ff1744"},
            {"link", "#ff00cc"},
            {"primary", "#ff00cc"},
            {"success", "#00e676"},
            {"surface", "rgba(255, 255, 255, 0.05)"},
            {"tertiary", "rgba(255, 255, 255, 0.08)"},
            {"text", "#ffffff"},
            {"textMuted", "#a3a3a3"},
            {"textSecondary", "#e5e5e5"},
            {"warning", "#ffab00"}}}},
    Theme{"neumorphism",
          "Neumorphism (Soft UI)",
          false,
          {{{"accent", "#778ca3"},
            {"background", "#e0e8f6"},
            {"border", "#cbd5e1"},
            {"borderAccent", "#94a3b8"},
            {"error", "#ff4757"},
            {"link", "#2f3542"},
            {"primary", "#4b6584"},
            {"success", "#2ed573"},
            {"surface", "#e0e8f6"},
            {"tertiary", "#d1d9e6"},
            {"text", "#313b4c"},
            {"textMuted", "#8a9bb5"},
            {"textSecondary", "#5c6b84"},
            {"warning", "#ffa502"}}}},
    Theme{"dark_modern",
          "Dark Modern",
          true,
          {{{"accent", "#818cf8"},
            {"background", "#0f172a"},
            {"border", "rgba(255, 255, 255, 0.05)"},
            {"borderAccent", "rgba(255, 255, 255, 0.1)"},
            {"error", "#f87171"},
            {"link", "#38bdf8"},
            {"primary", "#38bdf8"},
            {"success", "#34d399"},
            {"surface", "#1e293b"},
            {"tertiary", "#334155"},
            {"text", "#f8fafc"},
            {"textMuted", "#64748b"},
            {"textSecondary", "#94a3b8"},
            {"warning", "#fbbf24"}}}},
    Theme{"tailwindcss_light",
          "Tailwind Light",
          false,
          {{{"accent", "#6366f1"},
            {"background", "#ffffff"},
            {"border", "#d1d5db"},
            {"borderAccent", "#9ca3af"},
            {"error", "#ef4444"},
            {"link", "#3b82f6"},
            {"primary", "#3b82f6"},
            {"success", "#10b981"},
            {"surface", "#f3f4f6"},
            {"tertiary", "#e5e7eb"},
            {"text", "#111827"},
            {"textMuted", "#9ca3af"},
            {"textSecondary", "#4b5563"},
            {"warning", "#f59e0b"}}}},
    Theme{"tailwindcss_dark",
          "Tailwind Dark",
          true,
          {{{"accent", "#818cf8"},
            {"background", "#111827"},
            {"border", "#4b5563"},
            {"borderAccent", "#6b7280"},
            {"error", "#f87171"},
            {"link", "#60a5fa"},
            {"primary", "#60a5fa"},
            {"success", "#34d399"},
            {"surface", "#1f2937"},
            {"tertiary", "#374151"},
            {"text", "#f9fafb"},
            {"textMuted", "#9ca3af"},
            {"textSecondary", "#d1d5db"},
            {"warning", "#fbbf24"}}}},
    Theme{"prime_light",
          "Prime Light",
          false,
          {{{"accent", "#ec4899"},
            {"background", "#ffffff"},
            {"border", "#e2e8f0"},
            {"borderAccent", "#cbd5e1"},
            {"error", "#ef4444"},
            {"link", "#6366f1"},
            {"primary", "#6366f1"},
            {"success", "#22c55e"},
            {"surface", "#f8f9fa"},
            {"tertiary", "#f1f5f9"},
            {"text", "#334155"},
            {"textMuted", "#94a3b8"},
            {"textSecondary", "#475569"},
            {"warning", "#f59e0b"}}}},
    Theme{"prime_dark",
          "Prime Dark",
          true,
          {{{"accent", "#f472b6"},
            {"background", "#020617"},
            {"border", "#334155"},
            {"borderAccent", "#475569"},
            {"error", "#f87171"},
            {"link", "#818cf8"},
            {"primary", "#818cf8"},
            {"success", "#4ade80"},
            {"surface", "#0f172a"},
            {"tertiary", "#1e293b"},
            {"text", "#f8fafc"},
            {"textMuted", "#64748b"},
            {"textSecondary", "#cbd5e1"},
            {"warning", "#fbbf24"}}}},
};

// Compares whole ids, case included, with the constants only: "Cyberpunk" does not match
// "cyberpunk", and a theme that exists just as a file in the folder is not built in.
bool is_builtin_theme(std::string_view id) {
    for (const Theme& theme : BUILTIN_THEMES) {
        if (theme.id == id) return true;
    }
    return false;
}

// The order of the calls is the order of the members in the file. A plain nlohmann::json object
// would sort its keys instead and put colors before id. Each begin_object needs its end_object,
// the inner one closing colors and the outer one the theme.
std::string builtin_theme_file(const Theme& theme) {
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_object();
    w.key("id");
    w.string(theme.id);
    w.key("name");
    w.string(theme.name);
    w.key("isDark");
    w.boolean(theme.is_dark);
    w.key("colors");
    w.begin_object();
    // Each pair becomes one member; the first theme's colors begin with "accent": "#bc13fe".
    for (const auto& [role, color] : theme.colors) {
        w.key(role);
        w.string(color);
    }
    w.end_object();
    w.end_object();
    return out;
}

namespace {

namespace stdfs = std::filesystem;

// Seeding happens only for a folder that is missing, unreadable or holds no entry at all.
bool needs_seeding(const stdfs::path& dir) {
    std::error_code ec;
    (void)stdfs::status(dir, ec);
    // Any error counts, not just a missing folder; the attempt to create the folder then shows
    // whether it can be used.
    if (ec) return true;
    // Catches what status lets through: a path that is not a directory, or a folder that may not
    // be opened.
    stdfs::directory_iterator it(dir, ec);
    if (ec) return true;
    // An iterator that starts at the end means no entries. Any entry stops the seeding, whatever
    // its kind: a folder with only notes.txt is not seeded and gives an empty list.
    return it == stdfs::directory_iterator();
}

// Collects what it can: a file that fails any step is skipped without a log line, and a folder
// that cannot be opened gives an empty array. The order is that of the directory iterator, which
// is unspecified, so the built-in themes need not come back in the order of their table.
nlohmann::json read_themes(const stdfs::path& dir) {
    auto themes = nlohmann::json::array();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return themes;
    // increment with an error code reports a failed listing instead of throwing; the themes read
    // up to then are still returned.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        // The match is case-sensitive, so dark.JSON is skipped. So is a file named just .json,
        // since std::filesystem takes a leading dot as part of the stem.
        if (path.extension() != ".json") continue;
        auto text = fs::read_file(path);
        if (!text || !utf8::is_valid(*text)) continue;
        auto value = json::parse<nlohmann::json>(*text);
        if (!value) continue;
        // Neither the members nor repeated ids are checked here, so two files with the same id are
        // both listed, and a listed theme may lack members the built-in ones have.
        themes.push_back(std::move(*value));
    }
    return themes;
}

}  // namespace

// Seeding is decided anew on each call. Deleting one of ten seeded files leaves nine entries, so
// that theme stays deleted; deleting all of them brings all ten back on the next call.
Response list_themes() {
    auto dir = config::themes_dir();
    if (needs_seeding(dir)) {
        // Without a folder no file can be written, so this failure ends the request, while a
        // single failed theme below does not.
        if (auto made = fs::create_dirs(dir); !made) {
            return Response::from(
                write_json_answer(nlohmann::json{{"error", "Failed to create themes dir: " + made.error().message()}}));
        }
        for (const Theme& theme : BUILTIN_THEMES) {
            // A theme that cannot be written is left out of the answer; the others still go in.
            auto written = fs::write_file_atomic(dir / (std::string(theme.id) + ".json"), builtin_theme_file(theme));
            // Only logged: once any other file is in the folder it no longer counts as empty, so
            // the failed theme is not tried again on the next call.
            if (!written) {
                log::get("tarvenix::web")
                    ->warn("Could not write the built-in theme {}: {}", theme.id, written.error().message());
            }
        }
    }
    // Read back from disk even right after seeding, so the answer shows what was really stored.
    return Response::from(write_json_answer(nlohmann::json{{"themes", read_themes(dir)}}));
}

}  // namespace tarvenix::web
