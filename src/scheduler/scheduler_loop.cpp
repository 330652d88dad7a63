#include "scheduler/scheduler_loop.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "config/config.h"
#include "net/http_client.h"
#include "net/own_chat.h"
#include "scheduler/cron.h"

namespace tarvenix::scheduler {
namespace {

// A job looked at about sixty times in its minute fires once; the difference wraps, so a
// last_run ahead of the clock (set back) does not hold the job.
constexpr std::uint64_t kRefireGuardSeconds = 60;

void trigger_and_record(Scheduler& scheduler, std::string_view run_name, const std::string& instruction,
                        const std::optional<std::string>& agent) {
    auto outcome = trigger_agent(instruction, agent ? *agent : default_agent());
    if (outcome) {
        scheduler.record_run(run_name, true, *outcome);
    } else {
        scheduler.record_run(run_name, false, outcome.error().message());
    }
}

void loop(Scheduler& scheduler, const LoopOptions& options, std::optional<std::uint64_t> ticks) {
    log::get(kLogTarget)->info("Scheduler loop started.");
    for (std::uint64_t done = 0; !ticks || done < *ticks; ++done) {
        options.sleep();
        run_tick(scheduler, options.now());
    }
}

// The triggers still run when the save fails: the file is behind, and a restart may run them again.
void save_before_triggers(Scheduler& scheduler) {
    if (auto saved = scheduler.save(); !saved) {
        log::get(kLogTarget)->warn("Failed to save the scheduler before running its tasks: {}",
                                   saved.error().message());
    }
}

}  // namespace

Result<std::string> trigger_agent(std::string_view instruction, std::string_view agent) {
    auto password = config::load_config().web_password;
    auto status = net::post_own_chat({.agent = std::string(agent),
                                      .message = std::string(instruction),
                                      .password = std::move(password),
                                      .timeout = kTriggerTimeout});
    if (!status) return fail(status.error().message);
    if (*status < 200 || *status > 299) return fail("Failed to trigger agent: status " + net::status_text(*status));
    return std::string(kTriggerSucceeded);
}

LoopOptions default_loop_options() {
    return {.now = unix_seconds_unsigned, .sleep = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
}

void run_tick(Scheduler& scheduler, std::uint64_t now) {
    auto is_due = [now](const ScheduledTask& task) { return now >= task.execute_at; };
    auto fires = [now](const CronJob& job) {
        if (job.last_run && now - *job.last_run < kRefireGuardSeconds) return false;
        return cron_matches(job.expression, now);
    };
    // Most ticks find nothing to do: each half looks first and changes the data only when it
    // has something to take.
    auto any_due = [&](const SchedulerData& data) {
        return std::any_of(data.scheduled_tasks.begin(), data.scheduled_tasks.end(), is_due);
    };
    if (scheduler.read_data(any_due)) {
        auto due = scheduler.with_data([&](SchedulerData& data) {
            std::vector<ScheduledTask> out, rest;
            for (auto& task : data.scheduled_tasks) (is_due(task) ? out : rest).push_back(std::move(task));
            data.scheduled_tasks = std::move(rest);
            return out;
        });
        // Out of the file before any trigger: a restart must not send a task twice.
        if (!due.empty()) save_before_triggers(scheduler);
        for (const auto& task : due) {
            log::get(kLogTarget)->info("Executing scheduled task ID: {}", task.id);
            trigger_and_record(scheduler, "schedule-" + task.id, task.instruction, task.agent);
        }
    }

    auto any_fires = [&](const SchedulerData& data) {
        return std::any_of(data.cron_jobs.begin(), data.cron_jobs.end(), fires);
    };
    if (!scheduler.read_data(any_fires)) return;
    auto fired = scheduler.with_data([&](SchedulerData& data) {
        std::vector<CronJob> out;
        for (auto& job : data.cron_jobs) {
            if (!fires(job)) continue;
            job.last_run = now;
            out.push_back(job);
        }
        return out;
    });
    if (fired.empty()) return;
    // last_run on disk before the triggers, so a restart within the minute does not refire.
    save_before_triggers(scheduler);
    for (const auto& job : fired) {
        log::get(kLogTarget)->info("Executing cron job: {}", job.name);
        trigger_and_record(scheduler, job.name, job.instruction, job.agent);
    }
}

void run_ticks(Scheduler& scheduler, const LoopOptions& options, std::uint64_t ticks) {
    loop(scheduler, options, ticks);
}

void run_loop(std::shared_ptr<Scheduler> scheduler, LoopOptions options) {
    loop(*scheduler, options, std::nullopt);
    std::unreachable();  // the loop has no count
}

}  // namespace tarvenix::scheduler
