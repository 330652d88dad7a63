/*
 * Polls the Bot API in a loop and passes each new text on, either as the answer to a pending
 * approval or as a message for the channel's agent. A cycle reads the channels afresh from the
 * database, asks each for its updates in turn and handles those one by one on the polling thread.
 * Two records prevent repeats: the offsets, which belong to one loop and are lost with it, and the
 * handled notes in the database, which outlast a restart. A failed request or unusable answer ends
 * that channel's turn, and a later cycle tries again.
 */
#include "channels/telegram_poller.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/allowed_senders.h"
#include "channels/channel_runs.h"
#include "channels/chat_approvals.h"
#include "channels/senders.h"
#include "common/log.h"
#include "db/credentials.h"
#include "db/user_profile.h"
#include "net/http_client.h"

namespace tarvenix::channels {
namespace {

std::shared_ptr<spdlog::logger> telegram_logger() { return log::get("tarvenix::channels::telegram"); }

// A JSON number written without fraction or exponent that fits 64 signed bits.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    // The parser stores numbers without a minus sign as unsigned, and the library's integer test
    // is true for those too, so this branch takes only the signed ones, such as the negative ids
    // of groups.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// on untrusted JSON. The pointer refers into the document and is valid only as long as that lives.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The channel's token, or none: no credential, an unreadable one, or one not shaped like a
// bot token (that one is said once per channel, as nothing else would tell the operator).
std::optional<std::string> bot_token_of(const db::ChannelRecord& row) {
    auto credential = db::find_credential(db::channel_token_id(row.id));
    if (!credential || !*credential) return std::nullopt;
    auto token = db::reveal(**credential);
    if (!token) return std::nullopt;
    if (!is_bot_token(*token)) {
        static std::mutex mutex;  // guards told
        static std::set<std::string> told;
        std::lock_guard lock(mutex);
        // The insertion succeeds only the first time for an id, which keeps the warning from
        // returning with every cycle.
        if (told.insert(row.id).second) {
            telegram_logger()->warn("The token of Telegram channel {} is not a bot token; the channel is not polled",
                                    debug_text(row.id));
        }
        return std::nullopt;
    }
    return std::move(*token);
}

struct TextMessage {
    std::int64_t chat_id = 0;
    std::string sender;  // the writer's user id in decimal, empty when the message has none
    std::string text;
};

// The text message of an update; none without a message, an integer chat id or a text.
std::optional<TextMessage> text_message(const nlohmann::json& update) {
    const auto* message = member(update, "message");
    if (!message) return std::nullopt;
    const auto* chat = member(*message, "chat");
    const auto* chat_id = chat ? member(*chat, "id") : nullptr;
    auto id = chat_id ? integer(*chat_id) : std::nullopt;
    const auto* text = member(*message, "text");
    if (!id || !text || !text->is_string()) return std::nullopt;
    TextMessage out{*id, {}, text->get<std::string>()};
    // The person who wrote, not the chat: in a group every member shares the chat id.
    const auto* from = member(*message, "from");
    const auto* from_id = from ? member(*from, "id") : nullptr;
    // A missing writer does not drop the message; the empty sender goes on to the allowed-senders
    // check, which decides.
    if (auto writer = from_id ? integer(*from_id) : std::nullopt) out.sender = std::to_string(*writer);
    return out;
}

// The order of the steps matters: the offset moves first, so that an update which is ignored or
// refused is not fetched again. The sender is checked before the note, so refused messages leave
// no note, and the note comes before any effect.
void handle_update(const web::AppState& state, const db::ChannelRecord& row, const std::string& token,
                   const std::shared_ptr<const net::HttpClient>& client, const nlohmann::json& update,
                   UpdateOffsets& offsets) {
    const auto* id_value = member(update, "update_id");
    auto update_id = id_value ? integer(*id_value) : std::nullopt;
    if (!update_id) return;
    // Past this update before anything else.
    const std::string bot(bot_id(token));
    // getUpdates treats updates below the asked offset as confirmed, so after update 812 the next
    // request asks from 813. The largest value stays as it is, since adding one would overflow.
    offsets[bot] = *update_id == std::numeric_limits<std::int64_t>::max() ? *update_id : *update_id + 1;

    auto message = text_message(update);
    if (!message) return;
    if (!sender_allowed(row.config_json, message->sender)) {
        warn_unknown_sender(row.id, message->sender);
        return;
    }
    // Noted before it is handled: a restart may be handed it again, and a crash loses it
    // rather than answering it twice.
    if (auto first = db::note_handled_message(fmt::format("telegram {} {}", bot, *update_id)); !first) {
        telegram_logger()->warn("Could not note Telegram update {} of channel {} as handled: {}", *update_id,
                                debug_text(row.id), first.error().message());
    } else if (!*first) {
        return;
    }
    // Must come before the run: a reply to a pending question is used up here and must not also
    // start a message run.
    if (answer_telegram_approval(state, token, message->chat_id, message->sender, message->text)) return;
    // The agent is read without a check because select_telegram_channels lets no row without one
    // through.
    handle_telegram_message(state, client, *row.assigned_agent, std::move(message->text), token, message->chat_id);
}

void poll_channel(const web::AppState& state, const PollerOptions& options, const db::ChannelRecord& row,
                  std::chrono::seconds wait, UpdateOffsets& offsets,
                  const std::shared_ptr<const net::HttpClient>& client) {
    auto token = bot_token_of(row);
    if (!token) return;
    auto known = offsets.find(std::string(bot_id(*token)));
    std::int64_t offset = known != offsets.end() ? known->second : 0;

    auto request = net::Request::get(
        fmt::format("{}/bot{}/getUpdates?offset={}&timeout={}", telegram_api_url(), *token, offset, wait.count()));
    // Must be longer than the wait put into the address, or a long poll without news would be cut
    // off as a failure: by default 40 seconds against 30.
    request.total_timeout = options.request_timeout;
    auto answer = client->send(request);
    if (!answer) {
        telegram_logger()->debug("Polling Telegram channel {} failed: {}", debug_text(row.id),
                                 redact_bot_tokens(answer.error().message));
        return;
    }
    // The status is not tested first: an answer that is not JSON, or has no result array, ends in
    // the branch below whatever its status.
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    const auto* result = member(body, "result");
    if (!result || !result->is_array()) {
        telegram_logger()->debug("Polling Telegram channel {} gave no updates: {}", debug_text(row.id),
                                 net::status_text(answer->status));
        return;
    }
    for (const auto& update : *result) handle_update(state, row, *token, client, update, offsets);
}

}  // namespace

std::vector<db::ChannelRecord> select_telegram_channels(std::vector<db::ChannelRecord> rows) {
    std::vector<db::ChannelRecord> out;
    for (auto& row : rows) {
        if (row.channel_type == "telegram" && row.assigned_agent) out.push_back(std::move(row));
    }
    return out;
}

void poll_telegram_channels(const web::AppState& state, const PollerOptions& options, UpdateOffsets& offsets,
                            std::shared_ptr<const net::HttpClient> client) {
    auto rows = db::list_channels();
    // If the list cannot be read, this cycle is skipped; the offsets stay untouched for the next
    // one.
    if (!rows) return;
    auto channels = select_telegram_channels(std::move(*rows));
    if (!client) client = std::make_shared<const net::HttpClient>();
    // The channels share one thread, so a 30 second wait on one would hold up the others. With
    // exactly one channel nobody is kept waiting.
    auto wait = channels.size() == 1 ? options.long_poll : std::chrono::seconds(0);
    for (const auto& row : channels) poll_channel(state, options, row, wait, offsets, client);
}

void telegram_poll_loop(const web::AppState& state, std::stop_token stop, PollerOptions options) {
    UpdateOffsets offsets;
    auto client = std::make_shared<const net::HttpClient>();
    std::mutex mutex;  // for the pause only
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex);
            // The predicate is constantly false so that a spurious wake-up does not shorten the
            // pause; a stop request still ends it at once.
            if (wake.wait_for(lock, stop, options.interval, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        // The stop token is not passed on, so a cycle under way asks all its channels before a
        // stop takes effect.
        poll_telegram_channels(state, options, offsets, client);
    }
}

void spawn_telegram_poller(const web::AppState& state) {
    // A default stop token can never be triggered, so this loop has no end of its own. The state
    // is copied into the thread, which may outlive the caller's reference.
    std::thread([state] { telegram_poll_loop(state, std::stop_token(), PollerOptions{}); }).detach();
}

// The thread hands its own stop token to the loop. Destroying it requests the stop and then joins,
// so the owner may wait for a long poll in progress.
std::jthread start_telegram_poller(const web::AppState& state, PollerOptions options) {
    return std::jthread([state, options](std::stop_token stop) { telegram_poll_loop(state, stop, options); });
}

}  // namespace tarvenix::channels
