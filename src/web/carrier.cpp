/*
 * Keeps a per-thread flag and one slot for a follow-up handler, with no locking because both are
 * thread_local. A handler left while the flag is set is picked up by run_carried() after the
 * current job returns, in a loop, so the stack does not grow with each request.
 */
#include "web/carrier.h"

#include <poll.h>

#include <cerrno>
#include <utility>

namespace tarvenix::web {
namespace {

struct Carrier {
    bool resuming = false;                 // this thread runs a connection's coroutine now
    std::move_only_function<void()> next;  // the handler that coroutine asked for
};
thread_local Carrier this_thread_carrier;

}  // namespace

bool carried() { return this_thread_carrier.resuming; }

Carrying::Carrying() { this_thread_carrier.resuming = true; }
Carrying::~Carrying() { this_thread_carrier.resuming = false; }

bool leave_with_carrier(std::move_only_function<void()>& job) {
    auto& carrier = this_thread_carrier;
    if (!carrier.resuming || carrier.next) return false;
    carrier.next = std::exchange(job, nullptr);
    return true;
}

void run_carried(std::move_only_function<void()> job) {
    while (job) {
        job();
        job = std::exchange(this_thread_carrier.next, nullptr);
    }
}

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, events, 0};
    int n;
    do {
        // Rounds up, so 0.3 ms left polls for 1 ms instead of 0. An interrupted poll recomputes
        // the rest.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        n = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (n < 0 && errno == EINTR);
    // Also true when poll reports an error or hang-up.
    return n > 0;
}

}  // namespace tarvenix::web
