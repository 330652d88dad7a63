/*
 * Reads and writes an agent's persona files under two limits: the file name must be in a fixed
 * list, and the folder must be a real directory directly under the persona root. The handlers
 * validate the agent name or use the default agent, then call the two public functions, which
 * apply both limits themselves. Reading skips whatever does not qualify; writing answers with a
 * text that says what was wrong.
 */
#include "web/routes/persona_routes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/utf8.h"
#include "config/agent_name.h"
#include "config/paths.h"
#include "config/persona.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

// An exact, case-sensitive match against the whole name.
bool is_persona_file(std::string_view name) {
    return std::find(config::PERSONA_FILES.begin(), config::PERSONA_FILES.end(), name) != config::PERSONA_FILES.end();
}

// The agent's folder when it is a real folder directly inside the persona root. A link in its
// place does not count: what it points at lies outside the root.
std::optional<std::filesystem::path> agent_folder(std::string_view agent) {
    auto root = config::persona_dir();
    auto folder = root / std::string(agent);
    // Guards against a name that holds a separator: "a/b" gives root/a/b, whose parent is root/a
    // and not the root, so it is refused.
    if (folder.parent_path() != root) return std::nullopt;
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would follow a link and report its
    // target. On a missing folder or an error the result is not a directory, so both end as
    // nullopt without an exception.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return std::nullopt;
    return folder;
}

Response files_answer(std::string_view agent) {
    return Response::from(write_json_answer(PersonaFilesResponse{read_persona_files(agent)}));
}

Response update_answer(std::string_view agent, RouteInput& input) {
    const auto& request = std::get<UpdatePersonaRequest>(input.body);
    return status_answer(write_persona_file(agent, input.param("filename"), request.content));
}

}  // namespace

std::map<std::string, std::string> read_persona_files(std::string_view agent) {
    std::map<std::string, std::string> files;
    auto folder = agent_folder(agent);
    if (!folder) return files;
    for (std::string_view name : config::PERSONA_FILES) {
        auto file = *folder / name;
        std::error_code ec;
        // Only a plain file: a link could lead anywhere on the machine.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) continue;
        auto text = fs::read_file(file);
        // A file that cannot be read, or is not UTF-8 and so cannot stand in a JSON string, is
        // left out without spoiling the rest.
        if (!text || !utf8::is_valid(*text)) continue;
        files.emplace(name, std::move(*text));
    }
    return files;
}

std::string write_persona_file(std::string_view agent, std::string_view filename, std::string_view content) {
    // Comes before the name is joined to a path, so only a name from the list ever reaches the
    // file system.
    if (!is_persona_file(filename)) return "Invalid persona filename";
    auto folder = agent_folder(agent);
    if (!folder) return "Invalid agent folder";
    // Renamed into place, so a link of that name is replaced, never written through.
    if (auto written = fs::write_file_atomic(*folder / filename, content); !written) {
        return "Failed to write file: " + written.error().message();
    }
    return fmt::format("Successfully updated {} for {}", filename, agent);
}

Response get_agent_persona_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    // Keeps the usual shape with an empty file map, so the status is what tells a refused name
    // from an agent without files.
    if (!name) return Response::from(write_json_answer(PersonaFilesResponse{}, 400));
    return files_answer(*name);
}

Response update_agent_persona_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_answer(name.error().message(), 400);
    return update_answer(*name, input);
}

Response get_persona_handler(const AppState&, RouteInput&) { return files_answer(config::kDefaultAgent); }

Response update_persona_handler(const AppState&, RouteInput& input) {
    return update_answer(config::kDefaultAgent, input);
}

}  // namespace tarvenix::web
