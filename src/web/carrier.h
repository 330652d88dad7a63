// A pool thread that resumes a connection's coroutine carries the connection while it stays
// busy: it writes the answer to its end and waits a moment for the next request itself,
// waiting as a blocking thread may; the handler the coroutine then asks for is left with the
// carrier and runs on this same thread once the coroutine is suspended. A busy connection so
// costs one wake-up per request, as on a thread of its own; an idle one goes back to the
// reactor and holds no thread. This is the bookkeeping, one carrier per thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarvenix::web {

// How long a carried connection's wait for the next request, or for room to write, may hold
// its thread: a browser asks for the next file well within it.
inline constexpr std::chrono::milliseconds kCarryTime{2};

// Whether this thread runs a connection's coroutine now, as its carrier.
bool carried();

// Marks this thread as the carrier for as long as it lives.
class Carrying {
public:
    Carrying();
    ~Carrying();
    Carrying(const Carrying&) = delete;
    Carrying& operator=(const Carrying&) = delete;
};

// On a carrying thread that holds no handler yet: takes `job` (leaving it empty) to be run by
// run_carried() after the coroutine is suspended. Otherwise false, and `job` is left as it is.
bool leave_with_carrier(std::move_only_function<void()>& job);

// Runs `job`, then whatever handler the coroutines it resumed left behind, one after another.
void run_carried(std::move_only_function<void()> job);

// Waits until `deadline` at most for descriptor `fd` to be ready for `events` (poll's).
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvenix::web
