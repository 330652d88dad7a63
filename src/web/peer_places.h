// The server's limits per peer address: how many of one peer's connections may wait with a
// head not yet finished or stay open without an admitted answer, and the descriptors kept for
// the machine's own connections. Plain counting; the server asks, and closes what is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvenix::web {

// For each peer address, how many of its connections are in some state that one peer must not
// be able to fill the server with. Any thread may call it.
class PeerPlaces {
public:
    explicit PeerPlaces(std::size_t limit) : limit_(limit) {}

    // False when `peer` already holds `limit` places.
    bool take(const std::string& peer);
    void give(const std::string& peer);

private:
    const std::size_t limit_;
    std::mutex mutex_;                                     // guards counts_
    std::unordered_map<std::string, std::size_t> counts_;  // no entry for a peer holding none
};

// What every connection's places are counted in; outlives the connections.
struct PeerLimits {
    PeerLimits(std::size_t unfinished_heads, std::size_t unadmitted, std::size_t reserved_descriptors)
        : heads(unfinished_heads), unadmitted(unadmitted), reserved_descriptors(reserved_descriptors) {}

    PeerPlaces heads;                        // connections waiting with a request head not yet finished
    PeerPlaces unadmitted;                   // connections open without an admitted answer
    const std::size_t reserved_descriptors;  // the last ones below the limit: the machine's own only
};

// The process's limit on open descriptors, or none when there is no limit or it is unknown.
std::optional<std::size_t> descriptor_limit();

// Whether descriptor `fd` is among the last `reserve` below `limit`. The kernel hands out the
// lowest free number, so every number below it is taken.
bool in_reserve(int fd, std::size_t reserve, std::optional<std::size_t> limit);

// How long a connection accepted without a head place may take to bring its first bytes: a
// client that sends whole requests, however many connections it opens at once, sends them sooner.
inline constexpr std::chrono::milliseconds kPlacelessWait{200};

// One connection's places among its peer's, given back when it goes. For heads: a new
// connection takes its place at accept; a kept-alive one, or a new one accepted while its
// peer's places were all taken (placeless), only when it begins a head that its first read
// does not bring whole; the place is given back once the head is in. For admission: taken at
// accept, given back with the first admitted answer; the machine's own (127.0.0.1, ::1) take
// none and may use the reserved descriptors. Used by one thread at a time.
class ConnectionPlaces {
public:
    ConnectionPlaces(PeerLimits& limits, std::string peer, bool own_machine)
        : limits_(limits), peer_(std::move(peer)), own_machine_(own_machine) {}
    ~ConnectionPlaces();
    ConnectionPlaces(const ConnectionPlaces&) = delete;
    ConnectionPlaces& operator=(const ConnectionPlaces&) = delete;

    const std::string& peer() const { return peer_; }

    // At accept, for the connection on descriptor `fd`: false when it is to be closed at once.
    bool accept(int fd, std::optional<std::size_t> descriptor_limit);
    // The connection's first answer that passed the gate has come.
    void admitted();

    // A new request begins: how long its head may take, given the server's header time-out.
    std::chrono::steady_clock::duration begin_head(std::chrono::steady_clock::duration header_timeout);
    // Whether the head being read already holds a place; if not, the server reads what comes
    // first and calls head_unfinished() when that is not the whole head.
    bool head_counted() const { return head_held_; }
    enum class Unfinished {
        Wait,        // the rest of the head has the time begin_head() gave
        WaitLonger,  // a placeless connection got a place: the rest may take the header time-out
        Close,       // its peer's places are all taken
    };
    Unfinished head_unfinished();
    // The head is in, or its read ended.
    void head_done();

private:
    PeerLimits& limits_;
    const std::string peer_;
    const bool own_machine_;
    bool head_held_ = false;
    bool unadmitted_held_ = false;
    bool placeless_ = false;       // accepted with its peer's head places all taken
    bool head_placeless_ = false;  // the head being read is that connection's first
};

}  // namespace tarvenix::web
