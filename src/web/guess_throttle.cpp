/*
 * Slows wrong guesses by address: past the free failures, each one blocks that address for a
 * longer wait, up to a limit. guess() turns a blocked address away without running `right`, and a
 * success forgets the address. One lock spans all of it, so guesses are checked one at a time.
 */
#include "web/guess_throttle.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace tarvenix::web {

GuessCounter::GuessCounter(GuessThrottle throttle, std::string what)
    : throttle_(std::move(throttle)), what_(std::move(what)) {}

GuessCounter::Verdict GuessCounter::guess(const std::string& peer_address, const std::function<bool()>& right) {
    using std::chrono::ceil;
    using std::chrono::seconds;
    std::lock_guard lock(mutex_);
    auto now = throttle_.now();
    auto found = peers_.find(peer_address);
    if (found != peers_.end() && now < found->second.blocked_until) {
        return {.wait = ceil<seconds>(found->second.blocked_until - now)};
    }
    if (right()) {
        if (found != peers_.end()) peers_.erase(found);
        return {.right = true};
    }
    // May erase this peer too, so `found` is not used below.
    if (peers_.size() >= kPruneAbove) prune(now);
    Peer& peer = peers_[peer_address];
    if (peer.strikes > 0 && now >= peer.blocked_until + throttle_.window) peer = Peer{};
    while (!peer.failures.empty() && now - peer.failures.front() >= throttle_.window) peer.failures.pop_front();
    peer.failures.push_back(now);
    // With free_failures at 3, the fourth within the window waits; after a strike, a single
    // failure is enough.
    if (peer.strikes == 0 && peer.failures.size() <= static_cast<std::size_t>(throttle_.free_failures)) return {};
    seconds wait = throttle_.first_wait;
    // With 30 s first and 100 s longest, waits run 30, 60, then 120 cut to 100.
    for (int i = 0; i < peer.strikes && wait < throttle_.longest_wait; ++i) wait *= 2;
    wait = std::min(wait, throttle_.longest_wait);
    ++peer.strikes;
    peer.failures.clear();
    peer.blocked_until = now + wait;
    if (!peer.warned) {
        peer.warned = true;
        // At the default level: the operator's own requests from that address wait too.
        log::get("tarvenix::web::gate")
            ->error("Too many failed {} from {}; its further attempts are slowed", what_, peer_address);
    }
    return {.wait = wait};
}

void GuessCounter::prune(Clock::time_point now) {
    std::erase_if(peers_, [&](const auto& entry) {
        const Peer& p = entry.second;
        // Its failures were cleared at the strike, so age counts from the block's end.
        if (p.strikes > 0) return now >= p.blocked_until + throttle_.window;
        return p.failures.empty() || now - p.failures.back() >= throttle_.window;
    });
}

Response too_many_guesses(std::chrono::seconds wait, std::string text) {
    Response r = Response::text(429, std::move(text));
    r.set_header("Retry-After", std::to_string(wait.count()));
    return r;
}

}  // namespace tarvenix::web
