// The heartbeat scheduler: every 10 seconds it looks at each agent's heartbeat settings and
// starts a run (heartbeat/run.h) for each agent that is due and inside its active hours, as
// a task it does not wait for. It remembers, in memory only, each agent's last run and its
// failures in a row.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "heartbeat/run.h"
#include "scheduler/scheduler.h"

namespace tarvenix::heartbeat {

// Shared by reference counting between the loop and every run it starts.
class HeartbeatScheduler : public std::enable_shared_from_this<HeartbeatScheduler> {
public:
    // Not running; remembers nothing yet.
    static std::shared_ptr<HeartbeatScheduler> create(std::shared_ptr<scheduler::Scheduler> scheduler,
                                                      HeartbeatOptions options = {});

    // Sets the running flag and, when it was clear, starts run_loop as a detached task
    // (options.spawn); a second start does nothing.
    void start();
    // Sets the running flag and, when it was clear, runs the loop on the calling thread.
    void run_on_this_thread();
    // Sleeps a period, then ticks, for as long as the flag is set.
    void run_loop();
    // One pass over the agents: starts the runs that are due and allowed, waits for none.
    void tick();
    // Clears the flag; the loop ends before its next sleep. The daemon never stops it.
    void stop() { running_.store(false); }

    // What the runs told the scheduler so far.
    RunMemory& memory() { return memory_; }

private:
    HeartbeatScheduler(std::shared_ptr<scheduler::Scheduler> scheduler, HeartbeatOptions options);
    void spawn(std::function<void()> task) const;

    const std::shared_ptr<scheduler::Scheduler> scheduler_;
    const HeartbeatOptions options_;
    std::atomic<bool> running_{false};
    RunMemory memory_;
};

// The body of each started run: the run, its error logged at ERROR; a run's entry is dropped.
void heartbeat_agent_task(std::string_view agent, const std::shared_ptr<scheduler::Scheduler>& scheduler,
                          RunMemory& memory, const HeartbeatOptions& options = {});

// The daemon's entry: the heartbeat scheduler over the process's one Scheduler, run on the
// calling thread for as long as the process lives.
void run_heartbeat_scheduler(std::shared_ptr<scheduler::Scheduler> scheduler, HeartbeatOptions options = {});

}  // namespace tarvenix::heartbeat
