/*
 * Checks the agent's name before starting a run, and passes approval decisions on to the web
 * approval provider.
 */
#include "web/routes/chat_routes.h"

#include "config/agent_name.h"
#include "web/chat_runner.h"
#include "web/responses.h"

namespace tarvenix::web {

Response chat_handler(const AppState& state, RouteInput& input) {
    auto& request = std::get<ChatRequest>(input.body);
    auto name = config::validate_agent_name(request.agent);
    if (!name) return status_answer(name.error().message(), 400);
    // Message and session id are moved out of the request, so neither may be read from it
    // afterwards.
    auto started = run_agent_chat(state, *name, std::move(request.message), std::move(request.session_id));
    if (!started) return status_answer(started.error().report(), 500);
    return status_answer("Message sent to agent");
}

Response approve_handler(const AppState& state, RouteInput& input) {
    const auto& request = std::get<ApprovalRequest>(input.body);
    // Without an approval provider the decision goes nowhere and the answer stays the same.
    if (state.approval) {
        std::optional<std::string_view> id;
        if (request.id) id = *request.id;
        state.approval->respond(request.approved, request.always, id);
    }
    return status_answer("Approval processed");
}

}  // namespace tarvenix::web
