// The Telegram intake: one thread asks the Bot API for the new updates of every Telegram
// channel that has an agent, and turns each text of an allowed sender into an approval answer
// or a message run. After a start the Bot API is asked from offset 0 and hands back what it
// holds unconfirmed; an update handled before the restart is noted in the database and not
// handled again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/channels.h"
#include "net/http_client.h"
#include "web/app_state.h"

namespace tarvenix::channels {

struct PollerOptions {
    std::chrono::milliseconds interval{4000};  // pause before every cycle
    // getUpdates waits this long for an update when only one channel is polled; with several,
    // each is asked without waiting so that no bot waits behind another.
    std::chrono::seconds long_poll{30};
    std::chrono::seconds request_timeout{40};  // above long_poll
};

// For the web server's start_telegram_poller hook: polls on a thread of its own for the life
// of the process and returns at once.
void spawn_telegram_poller(const web::AppState& state);
// The same, stopped (between requests) when the returned thread is stopped or destroyed.
std::jthread start_telegram_poller(const web::AppState& state, PollerOptions options);

// Cycles until `stop` is requested; each cycle is one poll_telegram_channels after the pause.
void telegram_poll_loop(const web::AppState& state, std::stop_token stop, PollerOptions options);
// The next offset of each bot polled so far, by the bot's id (the token's part before the
// colon), so a channel given another bot's token, or made again, skips no update; owned by
// one loop. A bot missing here is asked from offset 0.
using UpdateOffsets = std::unordered_map<std::string, std::int64_t>;
// One cycle: every selected channel once, in order, through `client` (none: a new one). The
// loop keeps one client, so its connections to the Bot API outlive a cycle.
void poll_telegram_channels(const web::AppState& state, const PollerOptions& options, UpdateOffsets& offsets,
                            std::shared_ptr<const net::HttpClient> client = nullptr);

// The rows whose channel_type is exactly "telegram" and that have an assigned agent, in order.
std::vector<db::ChannelRecord> select_telegram_channels(std::vector<db::ChannelRecord> rows);

}  // namespace tarvenix::channels
