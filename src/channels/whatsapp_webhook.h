// POST /api/webhook/whatsapp: the Cloud API's message notifications. Only a body signed with
// the app secret of the WhatsApp channel that owns the receiving number is trusted; each of
// its text messages, once per message id (also across restarts), from a listed sender,
// either answers the question pending for that conversation or starts one agent run that
// answers in the chat.
#pragma once

#include <functional>
#include <string>

#include "web/app_state.h"
#include "web/http.h"

namespace tarvenix::channels {

// One agent run a message asks for: the channel's agent answers `sender` from the number.
struct WhatsAppRun {
    std::string sender;  // `from`, as the platform wrote it
    std::string agent_name;
    std::string text;
    std::string phone_number_id;
    std::string access_token;
};
using StartWhatsAppRun = std::function<void(const web::AppState&, WhatsAppRun)>;

// The hook of AppState::whatsapp_webhook: runs go to handle_whatsapp_message.
// 401 for a missing or wrong X-Hub-Signature-256; for a signed body the JSON refusals of every
// body route (415, 400, 413); else 200 with an empty body, never waiting for a run.
web::Response whatsapp_webhook(const web::AppState& state, web::Request& request);

// The same, with the runs handed to `start_run`.
web::Response whatsapp_webhook(const web::AppState& state, web::Request& request, const StartWhatsAppRun& start_run);

}  // namespace tarvenix::channels
