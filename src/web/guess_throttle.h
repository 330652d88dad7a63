// How guesses of a secret (the web password, the WhatsApp verify token) are slowed, per peer
// address, so that one host cannot try them at the speed of its connection.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/http.h"

namespace tarvenix::web {

// A peer may fail `free_failures` times within `window`; each further failure makes it wait,
// `first_wait` and then twice the wait before, up to `longest_wait`. Until a full window after
// its last wait passes quietly, every failure counts as a further one.
struct GuessThrottle {
    int free_failures = 10;
    std::chrono::seconds window{60};
    std::chrono::seconds first_wait{1};
    std::chrono::seconds longest_wait{600};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The failed guesses of each peer address and the wait they earned. Any thread may call it.
class GuessCounter {
public:
    // `what` names the guesses in the log line said at a peer's first wait ("password attempts").
    GuessCounter(GuessThrottle throttle, std::string what);

    struct Verdict {
        bool right = false;
        // Set: answer 429 with this Retry-After. The guess was then not looked at, or it was
        // the wrong one that earned the wait.
        std::optional<std::chrono::seconds> wait;
    };
    // Asks `right` unless `peer` must wait, and counts a wrong guess against it; a right one
    // clears the peer. `right` runs under the counter's lock, so that parallel guesses of one
    // peer are counted one after another: it must only compare.
    Verdict guess(const std::string& peer, const std::function<bool()>& right);

private:
    static constexpr std::size_t kPruneAbove = 4096;
    using Clock = std::chrono::steady_clock;
    struct Peer {
        std::deque<Clock::time_point> failures;  // within the window, before the first wait
        int strikes = 0;                         // waits earned so far
        Clock::time_point blocked_until{};
        bool warned = false;
    };

    // Drops the peers that have nothing left to count against them.
    void prune(Clock::time_point now);

    const GuessThrottle throttle_;
    const std::string what_;
    std::mutex mutex_;  // guards peers_
    std::unordered_map<std::string, Peer> peers_;
};

// Status 429 with Retry-After and `text`.
Response too_many_guesses(std::chrono::seconds wait, std::string text);

}  // namespace tarvenix::web
