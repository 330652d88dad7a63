/*
 * Runs the loop that decides when agents get their heartbeat. Each tick reads every listed agent's
 * settings afresh, so a changed configuration counts from the next pass, and combines them with
 * the last run and failure count in memory_ to let decide choose. Due agents are handed to spawn
 * as separate tasks, which share that same memory_ with the loop.
 */
#include "heartbeat/heartbeat_scheduler.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/blocking_pool.h"
#include "common/log.h"
#include "config/paths.h"
#include "heartbeat/schedule.h"

namespace tarvenix::heartbeat {

std::shared_ptr<HeartbeatScheduler> HeartbeatScheduler::create(std::shared_ptr<scheduler::Scheduler> scheduler,
                                                               HeartbeatOptions options) {
    // The constructor is private, which rules out make_shared. Shared ownership is required,
    // because start and tick call shared_from_this.
    return std::shared_ptr<HeartbeatScheduler>(new HeartbeatScheduler(std::move(scheduler), std::move(options)));
}

HeartbeatScheduler::HeartbeatScheduler(std::shared_ptr<scheduler::Scheduler> scheduler, HeartbeatOptions options)
    : scheduler_(std::move(scheduler)), options_(std::move(options)) {}

void HeartbeatScheduler::spawn(std::function<void()> task) const {
    if (options_.spawn) {
        options_.spawn(std::move(task));
        return;
    }
    try {
        blocking_pool().submit(std::move(task));
    } catch (const std::system_error& e) {
        // Logged and not rethrown, so a tick goes on to its remaining agents.
        log::get(kLogTarget)->error("Failed to start a heartbeat task: {}", e.what());
    }
}

void HeartbeatScheduler::start() {
    // exchange reads and sets the flag in one step, so of two simultaneous starts only one gets a
    // loop.
    if (running_.exchange(true)) return;
    spawn([self = shared_from_this()] { self->run_loop(); });
}

void HeartbeatScheduler::run_on_this_thread() {
    if (running_.exchange(true)) return;
    run_loop();
}

void HeartbeatScheduler::run_loop() {
    auto logger = log::get(kLogTarget);
    logger->info("Heartbeat scheduler loop started.");
    while (running_.load()) {
        // Sleeping first puts the first check one period after the start. A stop during the sleep
        // is noticed only after the tick that follows it.
        options_.sleep(options_.tick_period);
        tick();
    }
    logger->info("Heartbeat scheduler loop stopped.");
}

void HeartbeatScheduler::tick() {
    auto logger = log::get(kLogTarget);
    for (const auto& agent : config::list_agent_folders()) {
        auto settings = config::load_agent_config(agent).heartbeat;
        auto now = std::chrono::floor<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
        auto failures = memory_.failure_counts.get(agent);
        auto last = memory_.last_runs.get(agent);
        switch (decide(settings, now, last, failures)) {
            case Decision::InvalidInterval:
                logger->warn("Agent {} has invalid heartbeat interval: {}", agent, settings.interval);
                continue;
            // Leaves only the switch, so this is the one decision that reaches the spawn below.
            case Decision::Run: break;
            default: continue;
        }
        // The task may outlive this tick: self keeps the members it refers to alive, and agent is
        // copied because the loop variable is gone by then.
        spawn([self = shared_from_this(), agent] {
            heartbeat_agent_task(agent, self->scheduler_, self->memory_, self->options_);
        });
    }
}

void heartbeat_agent_task(std::string_view agent, const std::shared_ptr<scheduler::Scheduler>& scheduler,
                          RunMemory& memory, const HeartbeatOptions& options) {
    std::string error;
    try {
        auto run = run_heartbeat(agent, scheduler, memory, options);
        if (run) return;
        error = run.error().message();
    } catch (const std::exception& e) {
        error = e.what();  // nobody waits for this task: say what stopped it
    }
    log::get(kLogTarget)->error("Heartbeat failed for agent {}: {}", agent, error);
}

void run_heartbeat_scheduler(std::shared_ptr<scheduler::Scheduler> scheduler, HeartbeatOptions options) {
    // The temporary shared_ptr lives until the full expression ends, so it owns the scheduler for
    // as long as the loop runs.
    HeartbeatScheduler::create(std::move(scheduler), std::move(options))->run_on_this_thread();
}

}  // namespace tarvenix::heartbeat
