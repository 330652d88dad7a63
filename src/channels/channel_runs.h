// A channel message run: one chat message becomes one agent turn, and its answer is sent
// back to the chat it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "web/app_state.h"

namespace tarvenix::channels {

// The answer of a run, or the text of its failure.
struct RunOutcome {
    bool ok;
    std::string text;
};

// How long a run is waited for.
struct WaitLimits {
    std::chrono::seconds limit{180};
};

// Runs one chat turn of the agent in the session and waits (blocking, bounded) for the
// answer of that run only.
RunOutcome run_agent_and_wait(const web::AppState& state, std::string text, std::string agent_name,
                              std::string session_id);
RunOutcome run_agent_and_wait(const web::AppState& state, std::string text, std::string agent_name,
                              std::string session_id, WaitLimits limits);

// Each starts its own task and returns at once; the task runs the turn in the chat's session
// ("telegram_<chat id>", "whatsapp_<number>") and sends the answer, or the failure, back.
void handle_telegram_message(web::AppState state, std::shared_ptr<const net::HttpClient> client, std::string agent_name,
                             std::string text, std::string bot_token, std::int64_t chat_id);
void handle_whatsapp_message(web::AppState state, std::shared_ptr<const net::HttpClient> client, std::string sender,
                             std::string agent_name, std::string text, std::string phone_number_id,
                             std::string access_token);

}  // namespace tarvenix::channels
