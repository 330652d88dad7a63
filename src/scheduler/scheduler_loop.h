// The daemon's scheduler loop: about once a second it takes the one-time tasks that have come
// due and the cron jobs whose expression matches the minute, posts each one's instruction to
// the program's own /api/chat (trigger_agent) and records the outcome in the run log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "scheduler/scheduler.h"

namespace tarvenix::net {
class OwnWebPort;
}

namespace tarvenix::scheduler {

// The answer of a trigger that the chat route accepted; also the run record's output.
inline constexpr std::string_view kTriggerSucceeded = "Agent triggered successfully";
// For the whole loopback request.
inline constexpr std::chrono::seconds kTriggerTimeout{10};
// A one-time task whose trigger was not taken for a passing reason (no server listening yet,
// status 408, 429 or 503) is due again this long after the failed tick.
inline constexpr std::uint64_t kTriggerRetrySeconds = 60;

// Posts {message: instruction, agent} to /api/chat of this process's web server (`server`), with the
// process's own credential, and Basic credentials when web_password of the global
// configuration (read at each call) is set.
// kTriggerSucceeded for a status of 200 to 299; otherwise the client's error text or
// "Failed to trigger agent: status <code> <reason>". The loop's triggers wait kTriggerTimeout.
Result<std::string> trigger_agent(const net::OwnWebPort& server, std::string_view instruction, std::string_view agent,
                                  std::chrono::milliseconds timeout = kTriggerTimeout);

// What the loop reads the time from and how it waits; tests put a simulated clock here.
struct LoopOptions {
    // Whole Unix seconds, UTC.
    std::function<std::uint64_t()> now;
    // The pause before each tick, started once the previous tick's work is done.
    std::function<void()> sleep;
};

// The system clock and a one-second sleep.
LoopOptions default_loop_options();

// One tick at `now`: due tasks are taken out of scheduler.json under its lock, then triggered
// one by one; then the jobs that matched `now` at the tick's start and did not fire in the
// last 60 seconds get last_run = now the same way, then are triggered. While scheduler.json
// cannot be written nothing is taken and nothing triggered. Every trigger leaves a run record;
// a task whose trigger failed for a passing reason is put back, due kTriggerRetrySeconds later.
void run_tick(Scheduler& scheduler, const net::OwnWebPort& server, std::uint64_t now);

// Logs "Scheduler loop started.", then `ticks` times: sleep, read the clock, run_tick.
void run_ticks(Scheduler& scheduler, const net::OwnWebPort& server, const LoopOptions& options, std::uint64_t ticks);

// The daemon's entry: the loop on the calling thread, forever. Holds the scheduler meanwhile;
// `server` lives as long as the process.
[[noreturn]] void run_loop(std::shared_ptr<Scheduler> scheduler, const net::OwnWebPort& server,
                           LoopOptions options = default_loop_options());

}  // namespace tarvenix::scheduler
