#include "web/routes/settings_routes.h"

#include <mutex>
#include <string>
#include <utility>

#include "config/config_json.h"
#include "config/paths.h"
#include "web/responses.h"
#include "web/secret_masking.h"

namespace tarvenix::web {
namespace {

// Serialises saves and reloads, so that the files and the shared Config come from the same
// request. One daemon has one shared Config, so one lock for the process. The shared
// Config's own lock is taken only inside, for one copy or one replacement.
std::mutex& settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Response get_settings_handler(const AppState& state, RouteInput&) {
    return Response::from(write_json_answer(mask_config(state.config->snapshot())));
}

Response save_settings_handler(const AppState& state, RouteInput& input) {
    auto& next = std::get<config::Config>(input.body);
    std::lock_guard lock(settings_mutex());
    keep_masked_secrets(next, state.config->snapshot());
    if (auto saved = config::save_config(next); !saved) {
        return status_answer("Failed to save config: " + saved.error().message());
    }
    // The global file already holds the new settings, so they are the daemon's from here on;
    // a stale default agent's file is still reported, as the agent would run on it.
    auto alpha = config::save_agent_config(config::kDefaultAgent, next);
    state.config->replace(std::move(next));
    if (!alpha) return status_answer("Failed to save config for agent 'Alpha': " + alpha.error().message());
    return status_answer("Settings saved successfully");
}

Response reload_handler(const AppState& state, RouteInput&) {
    std::lock_guard lock(settings_mutex());
    auto loaded = config::load_config_strict();
    if (!loaded) return status_answer("Failed to reload config: " + loaded.error().message());
    state.config->replace(std::move(*loaded));
    return status_answer("Gateway reloaded successfully");
}

}  // namespace tarvenix::web
