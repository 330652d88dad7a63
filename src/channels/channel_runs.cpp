#include "channels/channel_runs.h"

#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "channels/senders.h"
#include "common/blocking_pool.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "config/agent_name.h"
#include "web/chat_runner.h"

namespace tarvenix::channels {
namespace {

constexpr std::string_view kTimedOut = "Agent execution timed out after 3 minutes";

std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::channels"); }

std::shared_ptr<const net::HttpClient> client_or_new(std::shared_ptr<const net::HttpClient> client) {
    return client ? std::move(client) : std::make_shared<const net::HttpClient>();
}

// Runs `task` as a task of its own; a pool that cannot start a thread drops the message.
template <typename F>
void start_task(F&& task) {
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
    // Events name the agent as the runner accepted it (trimmed), so match that name.
    auto name = config::validate_agent_name(agent_name);
    if (!name) return {false, "Agent error: " + name.error().message()};

    // Subscribed before the run starts, so none of its events can pass unseen.
    auto events = state.event_tx.subscribe();
    if (auto started = web::run_agent_chat(state, *name, std::move(text), session_id); !started) {
        return {false, "Agent error: " + started.error().message()};
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (elapsed > limits.limit) return {false, std::string(kTimedOut)};
        auto item = events.recv_for(limits.slice);
        // A time-out, or lost events (the receiver reads on from the oldest still held).
        if (item.status != RecvStatus::Value) continue;
        const events::Event& event = *item.value;
        // Only this run's own end counts: another chat of the same agent has its own session.
        if (event.session_id != session_id || event.agent() != *name) continue;
        if (auto* end = std::get_if<events::Event::TaskEnd>(&event.value)) return {true, end->result};
        if (auto* error = std::get_if<events::Event::Error>(&event.value)) return {false, "Agent error: " + error->error};
    }
}

void handle_telegram_message(web::AppState state, std::shared_ptr<const net::HttpClient> client,
                             std::string agent_name, std::string text, std::string bot_token,
                             std::int64_t chat_id) {
    start_task([state = std::move(state), client = client_or_new(std::move(client)),
                agent_name = std::move(agent_name), text = std::move(text), bot_token = std::move(bot_token),
                chat_id]() mutable {
        auto outcome = run_agent_and_wait(state, std::move(text), agent_name, fmt::format("telegram_{}", chat_id));
        std::string reply = outcome.ok ? std::move(outcome.text) : "Error running agent: " + outcome.text;
        if (auto sent = telegram_send_message(*client, bot_token, chat_id, reply); !sent) {
            logger()->warn("The answer of agent {} for Telegram chat {} was not delivered: {}", agent_name, chat_id,
                           sent.error().message());
        }
    });
}

void handle_whatsapp_message(web::AppState state, std::shared_ptr<const net::HttpClient> client,
                             std::string sender, std::string agent_name, std::string text,
                             std::string phone_number_id, std::string access_token) {
    start_task([state = std::move(state), client = client_or_new(std::move(client)), sender = std::move(sender),
                agent_name = std::move(agent_name), text = std::move(text),
                phone_number_id = std::move(phone_number_id), access_token = std::move(access_token)]() mutable {
        auto outcome = run_agent_and_wait(state, std::move(text), agent_name, "whatsapp_" + sender);
        if (!outcome.ok) {
            fmt::print(stderr, "Error processing WhatsApp agent message: {}\n", outcome.text);
            std::fflush(stderr);
            return;
        }
        if (auto sent = whatsapp_send_message(*client, access_token, phone_number_id, sender, outcome.text); !sent) {
            logger()->warn("The answer of agent {} for WhatsApp sender {} was not delivered: {}", agent_name,
                           debug_text(sender), sent.error().message());
        }
    });
}

}  // namespace tarvenix::channels
