#include "scheduler/scheduler_loop.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/os.h"
#include "config/config.h"
#include "net/http_client.h"
#include "net/own_chat.h"
#include "scheduler/cron.h"

namespace tarvenix::scheduler {
namespace {

// A job looked at about sixty times in its minute fires once; the difference wraps, so a
// last_run ahead of the clock (set back) does not hold the job.
constexpr std::uint64_t kRefireGuardSeconds = 60;

// A trigger's failure, and whether the chat route surely did not take the message but may
// take it later: no connection (the server not listening yet), or a refusal for now. A time-out
// is not such a one: the message may have been taken.
struct TriggerFailure {
    std::string text;
    bool passing = false;
};

std::expected<std::string, TriggerFailure> post_trigger(const net::OwnWebPort& server, std::string_view instruction,
                                                        std::string_view agent, std::chrono::milliseconds timeout) {
    auto password = config::load_config().web_password;
    auto status = net::post_own_chat({.server = &server,
                                      .agent = std::string(agent),
                                      .message = std::string(instruction),
                                      .password = std::move(password),
                                      .timeout = timeout});
    if (!status) {
        return std::unexpected(
            TriggerFailure{status.error().message, status.error().kind == net::HttpError::Kind::Connect});
    }
    if (*status < 200 || *status > 299) {
        bool passing = *status == 408 || *status == 429 || *status == 503;
        return std::unexpected(TriggerFailure{"Failed to trigger agent: status " + net::status_text(*status), passing});
    }
    return std::string(kTriggerSucceeded);
}

// Triggers and records the run; true when it failed for a passing reason.
bool trigger_and_record(Scheduler& scheduler, const net::OwnWebPort& server, std::string_view run_name,
                        const std::string& instruction, const std::optional<std::string>& agent) {
    auto outcome = post_trigger(server, instruction, agent ? *agent : default_agent(), kTriggerTimeout);
    if (outcome) {
        scheduler.record_run(run_name, true, *outcome);
        return false;
    }
    scheduler.record_run(run_name, false, outcome.error().text);
    return outcome.error().passing;
}

// A task whose trigger failed for a passing reason goes back into scheduler.json, due again
// later. When the file cannot be written it stays listed in memory, and the next save that
// succeeds writes it.
void keep_for_retry(Scheduler& scheduler, ScheduledTask task, std::uint64_t now) {
    task.execute_at = now + kTriggerRetrySeconds;
    auto put_back = [&](SchedulerData& data) {
        data.scheduled_tasks.push_back(task);
        return true;
    };
    if (auto claimed = scheduler.claim(put_back); !claimed) {
        log::get(kLogTarget)->warn("Task {} waits in memory for the next save: {}", task.id, claimed.error().message());
        scheduler.with_data(put_back);
    }
}

void loop(Scheduler& scheduler, const net::OwnWebPort& server, const LoopOptions& options,
          std::optional<std::uint64_t> ticks) {
    log::get(kLogTarget)->info("Scheduler loop started.");
    for (std::uint64_t done = 0; !ticks || done < *ticks; ++done) {
        options.sleep();
        run_tick(scheduler, server, options.now());
    }
}

}  // namespace

Result<std::string> trigger_agent(const net::OwnWebPort& server, std::string_view instruction, std::string_view agent,
                                  std::chrono::milliseconds timeout) {
    auto outcome = post_trigger(server, instruction, agent, timeout);
    if (!outcome) return fail(std::move(outcome.error().text));
    return *std::move(outcome);
}

LoopOptions default_loop_options() {
    return {.now = unix_seconds_unsigned, .sleep = [] { os::current().sleep(std::chrono::seconds(1)); }};
}

void run_tick(Scheduler& scheduler, const net::OwnWebPort& server, std::uint64_t now) {
    auto is_due = [now](const ScheduledTask& task) { return now >= task.execute_at; };
    auto fires = [now](const CronJob& job) {
        if (job.last_run && now - *job.last_run < kRefireGuardSeconds) return false;
        return cron_matches(job.expression, now);
    };
    // Most ticks find nothing to do: one look, before any trigger, says whether a task is due
    // and which jobs fire. A job added or changed while this tick's triggers run is left to
    // the next tick, whose time is its own: this one's minute may have passed meanwhile.
    auto [any_due, firing] = scheduler.read_data([&](const SchedulerData& data) {
        std::vector<CronJob> jobs;
        for (const auto& job : data.cron_jobs) {
            if (fires(job)) jobs.push_back(job);
        }
        return std::pair(std::any_of(data.scheduled_tasks.begin(), data.scheduled_tasks.end(), is_due),
                         std::move(jobs));
    });
    if (any_due) {
        // Out of the file before any trigger, under its lock: neither a restart nor another
        // process of the home sends a task twice. A task the file still lists (it could not be
        // written) waits for a later tick.
        auto due = scheduler.claim([&](SchedulerData& data) {
            std::vector<ScheduledTask> out, rest;
            for (auto& task : data.scheduled_tasks) (is_due(task) ? out : rest).push_back(std::move(task));
            data.scheduled_tasks = std::move(rest);
            return out;
        });
        if (!due) log::get(kLogTarget)->warn("Due tasks wait for a later tick: {}", due.error().message());
        for (const auto& task : due.value_or(std::vector<ScheduledTask>{})) {
            log::get(kLogTarget)->info("Executing scheduled task ID: {}", task.id);
            if (trigger_and_record(scheduler, server, "schedule-" + task.id, task.instruction, task.agent)) {
                keep_for_retry(scheduler, task, now);
            }
        }
    }

    if (firing.empty()) return;
    // last_run on disk before the triggers, likewise: a restart within the minute, or another
    // process, does not fire the job again.
    auto fired = scheduler.claim([&](SchedulerData& data) {
        std::vector<CronJob> out;
        for (auto& job : data.cron_jobs) {
            if (!fires(job) || std::find(firing.begin(), firing.end(), job) == firing.end()) continue;
            job.last_run = now;
            out.push_back(job);
        }
        return out;
    });
    if (!fired) log::get(kLogTarget)->warn("Cron jobs wait for a later tick: {}", fired.error().message());
    for (const auto& job : fired.value_or(std::vector<CronJob>{})) {
        log::get(kLogTarget)->info("Executing cron job: {}", job.name);
        trigger_and_record(scheduler, server, job.name, job.instruction, job.agent);
    }
}

void run_ticks(Scheduler& scheduler, const net::OwnWebPort& server, const LoopOptions& options, std::uint64_t ticks) {
    loop(scheduler, server, options, ticks);
}

void run_loop(std::shared_ptr<Scheduler> scheduler, const net::OwnWebPort& server, LoopOptions options) {
    loop(*scheduler, server, options, std::nullopt);
    std::unreachable();  // the loop has no count
}

}  // namespace tarvenix::scheduler
