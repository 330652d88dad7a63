/*
 * Counts places per peer address under a mutex, and lets each connection remember which places it
 * holds. The held flags pair every successful take() with one give(), whichever of head_done(),
 * admitted() or the destructor comes first.
 */
#include "web/peer_places.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace tarvenix::web {

bool PeerPlaces::take(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = counts_.try_emplace(peer, 0);
    if (it->second >= limit_) {
        // With a limit of 0 even a new peer is refused; its entry goes again, so that the map
        // holds no zero counts.
        if (fresh) counts_.erase(it);
        return false;
    }
    ++it->second;
    return true;
}

void PeerPlaces::give(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(peer);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

std::optional<std::size_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool in_reserve(int fd, std::size_t reserve, std::optional<std::size_t> limit) {
    // With a limit of 1024 and a reserve of 64, descriptor 959 passes and 960 is in the reserve.
    // Without a limit nothing is reserved.
    return limit && static_cast<std::size_t>(fd) + reserve >= *limit;
}

ConnectionPlaces::~ConnectionPlaces() {
    head_done();
    admitted();
}

bool ConnectionPlaces::accept(int fd, std::optional<std::size_t> descriptor_limit) {
    if (!own_machine_) {
        if (in_reserve(fd, limits_.reserved_descriptors, descriptor_limit)) return false;
        if (!limits_.unadmitted.take(peer_)) return false;
        unadmitted_held_ = true;
    }
    // Failing to get a head place does not refuse the connection; it only shortens the wait for
    // its first bytes.
    head_held_ = limits_.heads.take(peer_);
    placeless_ = !head_held_;
    return true;
}

void ConnectionPlaces::admitted() {
    if (unadmitted_held_) limits_.unadmitted.give(peer_);
    unadmitted_held_ = false;
}

std::chrono::steady_clock::duration ConnectionPlaces::begin_head(std::chrono::steady_clock::duration header_timeout) {
    // The exchange clears the mark, so only the first head after accept gets the short wait; later
    // ones get the full time-out.
    head_placeless_ = std::exchange(placeless_, false);
    if (head_placeless_) return std::min<std::chrono::steady_clock::duration>(header_timeout, kPlacelessWait);
    return header_timeout;
}

ConnectionPlaces::Unfinished ConnectionPlaces::head_unfinished() {
    // Tried again here because another connection of the peer may have given a place back since
    // accept.
    if (!head_held_) head_held_ = limits_.heads.take(peer_);
    if (!head_held_) return Unfinished::Close;
    return head_placeless_ ? Unfinished::WaitLonger : Unfinished::Wait;
}

void ConnectionPlaces::head_done() {
    if (head_held_) limits_.heads.give(peer_);
    head_held_ = false;
}

}  // namespace tarvenix::web
