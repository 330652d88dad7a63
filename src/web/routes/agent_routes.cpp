/*
 * Manages agents as folders below the persona root, each with a config.toml and persona files, and
 * keeps the channel assignments in the database in step. Every handler that takes a name validates
 * it before a path is built from it. The two that save a configuration replace masked secrets and
 * look for a channel conflict before they write, and assign the channel only after the files are
 * in place. Apart from a refused name, failures are reported in the answer's text with the default
 * status 200, so clients have to read the text.
 */
#include "web/routes/agent_routes.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/unicode.h"
#include "config/agent_name.h"
#include "config/config_json.h"
#include "config/paths.h"
#include "config/persona.h"
#include "db/channels.h"
#include "memory/episode_log.h"
#include "web/responses.h"
#include "web/secret_masking.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

// The text of a refused channel, or none: the channel is free, this agent's already, or
// cannot be looked up (which the assignment after the save finds out again).
std::optional<std::string> channel_conflict(const std::optional<std::string>& channel_id, std::string_view agent) {
    // A blank id counts as no channel. The trimmed text serves only this test; the lookup and the
    // message use the id as it was sent.
    if (!channel_id || unicode::trim(*channel_id).empty()) return std::nullopt;
    auto row = db::get_channel(*channel_id);
    // The tests run from the outside in, as each dereference relies on the one before: the lookup
    // succeeded, the channel exists, it has an agent, and that agent is another one. An unknown
    // channel id therefore raises no conflict.
    if (!row || !*row || !(*row)->assigned_agent || *(*row)->assigned_agent == agent) return std::nullopt;
    return fmt::format("Error: Channel '{}' is already assigned to agent '{}'.", *channel_id, *(*row)->assigned_agent);
}

// A failure is only logged, because the agent's files are already saved when this runs; the caller
// still answers success. An absent channel id is passed on as well, so the database call also
// hears of agents saved without a channel.
void assign_channel(std::string_view agent, const std::optional<std::string>& channel_id) {
    if (auto assigned = db::assign_channel_to_agent(agent, channel_id); !assigned) {
        log::get("tarvenix::web")
            ->warn("Channel assignment of agent '{}' failed: {}", agent, assigned.error().message());
    }
}

// The files of a new agent, in PERSONA_FILES order.
std::array<std::pair<std::string_view, std::string>, config::PERSONA_FILES.size()> new_persona(std::string_view name,
                                                                                               std::string_view role,
                                                                                               std::string_view tone) {
    // The array's length comes from PERSONA_FILES: an entry too many does not compile, but one too
    // few leaves an element with an empty file name, so both lists must change together. Name,
    // role and tone are format arguments, not part of the format string, so braces in them are
    // copied as plain text.
    return {{
        {"IDENTITY.md", fmt::format("# Agent Identity\n\nName: {}\nRole: {}\n"
                                    "Background: Dynamic agent spawned on the Tarvenix architecture.\n",
                                    name, role)},
        {"SOUL.md", fmt::format("# Agent Soul\n\nTone: {}\nCore Values: Autonomy, efficiency, accurate logic.\n"
                                "Safety: Always seek approval for critical actions, respect user boundaries.\n",
                                tone)},
        {"USER.md",
         "# Operator Information\n\nOperator: Operator\nPreferences:\n"
         "- Prefers concise and clean CLI output.\n- Expects clear tool names in approval messages.\n"},
        {"AGENTS.md",
         "# Agent Collaboration Guidelines\n\nDirectives:\n- Coordinate peers to avoid loop redundancy.\n"},
        {"TOOLS.md",
         "# Tool Invocation Instructions\n\nGuidelines:\n- Use tools only when necessary.\n"
         "- Always double-check input arguments against schema before execution.\n"},
        {"HEARTBEAT.md",
         "# Self-Reflection & Heartbeat Guidelines\n\nDirectives:\n"
         "- Think step-by-step before proposing actions.\n"
         "- Assess output of each tool carefully to decide the next best step.\n"},
        {"MEMORY.md",
         "# Memory Management Guidelines\n\nDirectives:\n"
         "- Query semantic long-term memory at the start of a query for context.\n"
         "- Keep conversation history in short-term episodic memory.\n"},
    }};
}

// Whether `name` is the default agent's folder under another spelling: the same five letters
// on a file system that ignores case.
bool is_default_agent(const std::string& name) {
    if (name == config::kDefaultAgent) return true;
    if (!ascii::iequals(name, config::kDefaultAgent)) return false;
    std::error_code ec;
    auto root = config::persona_dir();
    // On a file system that respects case, "ALPHA" is an agent of its own: the two paths are then
    // different folders, or one is missing and ec is set, and the answer is false. The error is
    // read after the call because && evaluates from left to right.
    return std::filesystem::equivalent(root / name, root / config::kDefaultAgent, ec) && !ec;
}

}  // namespace

Response list_agents_handler(const AppState&, RouteInput&) {
    return Response::from(write_json_answer(AgentsResponse{config::list_agent_folders()}));
}

// Nothing appears under the agent's own name until publish, and the checks that need no disk write
// come first. The config reference points into the input, so unmasking changes the request's own
// record, which is then saved.
Response create_agent_handler(const AppState& state, RouteInput& input) {
    auto& request = std::get<CreateAgentRequest>(input.body);
    auto name = config::validate_agent_name(request.name);
    if (!name) return status_answer(name.error().message(), 400);
    auto& config = request.config;
    if (auto conflict = channel_conflict(config.assigned_channel, *name)) return status_answer(std::move(*conflict));

    auto folder = config::persona_dir() / *name;
    const auto exists = fmt::format("Agent '{}' already exists", *name);
    // This early look spares the work in the common case, but another request can still create the
    // folder before publish; the text is built once because both places answer with it.
    if (fs::entry_exists(folder)) return status_answer(exists);
    // Built under a temporary name and renamed into place whole: a failure or a kill half-way
    // leaves no agent behind.
    auto building = fs::TempFolder::create(folder);
    if (!building) return status_answer("Failed to create agent directory: " + building.error().message());
    // The onboarding form starts from the masked settings: the mask stands for the daemon's key.
    keep_masked_secrets(config, state.config->snapshot());
    // Must follow the unmasking above, or config.toml would store the mask in place of the key.
    if (auto saved = config::save_config_file(building->path() / "config.toml", config); !saved) {
        return status_answer("Failed to save agent config: " + saved.error().message());
    }
    for (const auto& [file, text] : new_persona(*name, request.role, request.tone)) {
        if (auto written = fs::write_file_atomic(building->path() / file, text); !written) {
            return status_answer(fmt::format("Failed to write file {}: {}", file, written.error().message()));
        }
    }
    if (auto published = building->publish(); !published) {
        if (fs::entry_exists(folder)) return status_answer(exists);  // made by another meanwhile
        return status_answer("Failed to create agent directory: " + published.error().message());
    }
    // Comes after publish, so a creation that failed leaves no channel assigned to an agent
    // without a folder.
    assign_channel(*name, config.assigned_channel);
    return status_answer(fmt::format("Agent '{}' onboarded successfully", *name));
}

Response delete_agent_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_answer(name.error().message(), 400);
    // Asked before the existence check and with the file system's own view of the name, so that
    // "alpha" cannot remove the default folder where case is ignored.
    if (is_default_agent(*name)) return status_answer("Cannot decommission the default Alpha agent");
    auto root = config::persona_dir();
    auto folder = root / *name;
    if (!fs::entry_exists(folder)) return status_answer(fmt::format("Agent '{}' does not exist", *name));
    // The rule makes the name one plain component; this guards the removal all the same.
    if (folder.parent_path() != root) return status_answer("Invalid agent folder path");
    if (auto removed = fs::remove_out_of_sight(folder); !removed) {
        return status_answer("Failed to delete agent: " + removed.error().message());
    }
    return status_answer(fmt::format("Agent '{}' decommissioned successfully", *name));
}

// The configuration is masked before it is serialized, so the stored secrets do not enter the
// answer. Errors use the "error" key, since a successful answer is the configuration object
// itself.
Response get_agent_config_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return error_answer(name.error().message(), 400);
    return Response::from(write_json_answer(mask_config(config::load_agent_config(*name))));
}

Response save_agent_config_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_answer(name.error().message(), 400);
    auto& next = std::get<config::Config>(input.body);
    // Masked values are filled from this agent's own stored configuration, unlike in creation,
    // where the shared one is the source. It has to be loaded before the save below overwrites it.
    keep_masked_secrets(next, config::load_agent_config(*name));
    // Refusing here leaves the stored file as it was.
    if (auto conflict = channel_conflict(next.assigned_channel, *name)) return status_answer(std::move(*conflict));
    if (auto saved = config::save_agent_config(*name, next); !saved) {
        return status_answer("Failed to save config: " + saved.error().message());
    }
    assign_channel(*name, next.assigned_channel);
    return status_answer(fmt::format("Agent '{}' LLM configuration updated", *name));
}

// The store is created for this one request. On success the list is written without an enclosing
// key, so clients tell a failure by the "error" object.
Response list_agent_sessions_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return error_answer(name.error().message(), 400);
    memory::SqliteEpisodeStore store;
    auto sessions = store.list_sessions(*name);
    if (!sessions) return error_answer(sessions.error().message());
    return Response::from(write_json_answer(*sessions));
}

}  // namespace tarvenix::web
