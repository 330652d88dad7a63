/*
 * Serves the heartbeat history from the database and runs one heartbeat on request. Both routes
 * render entries with the same serializer, so a fresh run looks just like its row in the history,
 * and both report errors as status texts.
 */
#include "web/routes/heartbeat_routes.h"

#include <cstdint>
#include <string>

#include "config/agent_name.h"
#include "db/heartbeat_history.h"
#include "heartbeat/run.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

constexpr std::uint64_t kHistoryLimit = 100;

Response json_text(std::string body) { return Response::from(Answer{200, std::move(body)}); }

}  // namespace

Response heartbeat_history_handler(const AppState&, RouteInput&) {
    auto entries = db::list_heartbeat_history(kHistoryLimit);
    if (!entries) return status_answer("Failed to fetch heartbeat history: " + entries.error().message(), 500);
    std::string body = "[";
    for (const auto& entry : *entries) {
        // A length of 1 means only the bracket has been written, so the first entry gets no comma;
        // three entries get two commas, and none gives [].
        if (body.size() > 1) body += ',';
        body += heartbeat::heartbeat_entry_json(entry);
    }
    body += ']';
    return json_text(std::move(body));
}

Response run_heartbeat_handler(const AppState& state, RouteInput& input) {
    auto agent = config::validate_agent_name(std::get<ForceRunHeartbeatRequest>(input.body).agent_name);
    // Checked first, so a refused name never starts a run.
    if (!agent) return status_answer(agent.error().message(), 400);
    heartbeat::HeartbeatOptions options;
    options.provider_records = state.provider_records;
    options.own_web_port = state.services.own_web_port;
    auto entry = heartbeat::run_heartbeat_now(*agent, options);
    if (!entry) return status_answer("Heartbeat failed: " + entry.error().message(), 500);
    return json_text(heartbeat::heartbeat_entry_json(*entry));
}

}  // namespace tarvenix::web
