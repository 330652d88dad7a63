/*
 * Answers what the update server offers and starts an installation on request. Both handlers fetch
 * the update information anew, so a trigger never relies on an earlier check. A trigger then
 * passes through version comparison, install slot and task start in that order, and the first step
 * that fails becomes the answer. The slot moves along into the task, which keeps it after the
 * request has ended.
 */
#include "web/routes/update_routes.h"

#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "update/update_check.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

// An empty update_executable means the slot's own default; a set path is passed on instead.
Result<update::InstallSlot> try_take_slot(const AppState& state) {
    const auto& executable = state.update_executable;
    return executable.empty() ? update::InstallSlot::try_take() : update::InstallSlot::try_take(executable);
}

Status start_update_task(const AppState& state, std::string version, std::string download_url,
                         update::InstallSlot slot) {
    // A task set in AppState replaces everything below, the key check and the thread included.
    if (state.start_update_task) {
        return state.start_update_task(std::move(version), std::move(download_url), std::move(slot));
    }
    // Known now, so the page shows it instead of a success the task would take back.
    if (auto usable = update::check_signing_key(update::build_public_key()); !usable) return usable;
    // Detached: the route does not wait, and a successful task ends the process.
    auto held = std::make_shared<update::InstallSlot>(std::move(slot));
    // The thread outlives the request, so it owns all it uses; a reference to state or to the
    // handler's locals could dangle.
    std::thread([version = std::move(version), download_url = std::move(download_url), held]() mutable {
        update::web_update_task(std::move(version), std::move(download_url), std::move(*held));
    }).detach();
    // Success here means started, not installed: later failures no longer reach this caller.
    return {};
}

// Returns a string of its own, so the network request runs after the read of the shared Config is
// over.
std::string base_url_of(const AppState& state) {
    return state.config->read([](const config::Config& c) { return update::update_base_url(c); });
}

// For example false, "error" and "x" give an object with success false and error "x".
Response free_answer(bool success, std::string_view key, std::string text) {
    return Response::from(write_json_answer(nlohmann::json{{"success", success}, {std::string(key), std::move(text)}}));
}

}  // namespace

Response check_update_handler(const AppState& state, RouteInput&) {
    UpdateCheckResponse answer;
    answer.current_version = std::string(update::CURRENT_VERSION);
    auto info = update::fetch_update_info(base_url_of(state));
    if (!info) {
        answer.error = info.error().message();
    } else {
        answer.success = true;
        // Must come before the moves below, which empty the fields of info.
        answer.update_available = update::is_update(*info);
        answer.latest_version = std::move(info->version);
        answer.download_url = std::move(info->download_url);
        answer.changelog = std::move(info->changelog);
    }
    return Response::from(write_json_answer(answer));
}

Response trigger_update_handler(const AppState& state, RouteInput&) {
    auto info = update::fetch_update_info(base_url_of(state));
    if (!info) return free_answer(false, "error", "Failed to get update info: " + info.error().message());
    if (!update::is_update(*info)) return free_answer(false, "error", "Already running the latest version.");
    // Taken only once there is something to install, so a failed lookup or a current version never
    // occupies it.
    auto slot = try_take_slot(state);
    if (!slot) return free_answer(false, "error", slot.error().message());
    if (auto started =
            start_update_task(state, std::move(info->version), std::move(info->download_url), std::move(*slot));
        !started) {
        return free_answer(false, "error", started.error().message());
    }
    return free_answer(true, "message",
                       "Update triggered successfully. Tarvenix daemon will download the update and restart.");
}

}  // namespace tarvenix::web
