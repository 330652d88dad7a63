/*
 * Turns one chat message into one agent turn on a pool thread and carries the result back to the
 * chat. A handler moves its arguments into a task, which starts the run, blocks on that run's
 * future for a limited time and passes the outcome to the platform's send function.
 */
#include "channels/channel_runs.h"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "channels/senders.h"
#include "common/blocking_pool.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "web/chat_runner.h"

namespace tarvenix::channels {
namespace {

// The wording matches the default WaitLimits of 180 seconds and does not follow another limit, so
// change the two together.
constexpr std::string_view kTimedOut = "Agent execution timed out after 3 minutes";

std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::channels"); }

// Resolves a null client to a fresh one, so the tasks can dereference theirs without a check.
std::shared_ptr<const net::HttpClient> client_or_new(std::shared_ptr<const net::HttpClient> client) {
    return client ? std::move(client) : std::make_shared<const net::HttpClient>();
}

// Runs `task` as a task of its own; a pool that cannot start a thread drops the message.
template <typename F>
void start_task(F&& task) {
    // Failing to start a thread is caught here, so the handlers' callers get no sign of it beyond
    // the log.
    try {
        (void)blocking_pool().submit(std::forward<F>(task));
    } catch (const std::system_error& e) {
        logger()->error("Could not start a chat message run: {}", e.what());
    }
}

}  // namespace

RunOutcome run_agent_and_wait(const web::AppState& state, std::string text, std::string agent_name,
                              std::string session_id) {
    return run_agent_and_wait(state, std::move(text), std::move(agent_name), std::move(session_id), WaitLimits{});
}

RunOutcome run_agent_and_wait(const web::AppState& state, std::string text, std::string agent_name,
                              std::string session_id, WaitLimits limits) {
    auto run = web::run_agent_chat(state, agent_name, std::move(text), std::move(session_id));
    // The run did not start, so there is no future to wait on.
    if (!run) return {false, "Agent error: " + run.error().message()};
    // The run's own result: two messages of one chat at once share their session and agent,
    // so the events could not tell whose answer is whose.
    if (run->wait_for(limits.limit) != std::future_status::ready) return {false, std::string(kTimedOut)};
    try {
        // A run can fail in two ways, by an error result or by an exception rethrown from get();
        // both become a failed outcome, so the handlers have one case to deal with.
        auto answer = run->get();
        if (!answer) return {false, "Agent error: " + answer.error().message()};
        return {true, *std::move(answer)};
    } catch (const std::exception& e) {
        return {false, "Agent error: " + std::string(e.what())};
    }
}

void handle_telegram_message(web::AppState state, std::shared_ptr<const net::HttpClient> client, std::string agent_name,
                             std::string text, std::string bot_token, std::int64_t chat_id) {
    start_task([state = std::move(state), client = client_or_new(std::move(client)), agent_name = std::move(agent_name),
                text = std::move(text), bot_token = std::move(bot_token), chat_id]() mutable {
        // The chat id alone picks the session: chat -42 uses "telegram_-42", whichever bot
        // received the message. The agent name is copied, not moved, because the warning below
        // still needs it.
        auto outcome = run_agent_and_wait(state, std::move(text), agent_name, fmt::format("telegram_{}", chat_id));
        // A failure is answered in the chat too, so a timeout arrives as "Error running agent:
        // Agent execution timed out after 3 minutes".
        std::string reply = outcome.ok ? std::move(outcome.text) : "Error running agent: " + outcome.text;
        if (auto sent = telegram_send_message(*client, bot_token, chat_id, reply); !sent) {
            logger()->warn("The answer of agent {} for Telegram chat {} was not delivered: {}", agent_name, chat_id,
                           sent.error().message());
        }
    });
}

void handle_whatsapp_message(web::AppState state, std::shared_ptr<const net::HttpClient> client, std::string sender,
                             std::string agent_name, std::string text, std::string phone_number_id,
                             std::string access_token) {
    start_task([state = std::move(state), client = client_or_new(std::move(client)), sender = std::move(sender),
                agent_name = std::move(agent_name), text = std::move(text),
                phone_number_id = std::move(phone_number_id), access_token = std::move(access_token)]() mutable {
        auto outcome = run_agent_and_wait(state, std::move(text), agent_name, "whatsapp_" + sender);
        // Unlike the Telegram path, a failed run sends nothing to the chat; its text goes to
        // stderr only.
        if (!outcome.ok) {
            fmt::print(stderr, "Error processing WhatsApp agent message: {}\n", outcome.text);
            std::fflush(stderr);
            return;
        }
        // The sender's number doubles as the recipient. A failed delivery is logged and not tried
        // again.
        if (auto sent = whatsapp_send_message(*client, access_token, phone_number_id, sender, outcome.text); !sent) {
            logger()->warn("The answer of agent {} for WhatsApp sender {} was not delivered: {}", agent_name,
                           debug_text(sender), sent.error().message());
        }
    });
}

}  // namespace tarvenix::channels
