// The scheduler's records and the form of its two files, scheduler.json (jobs and one-time
// tasks) and scheduler_runs.json (the run log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/record.h"

namespace tarvenix::scheduler {

// Times are Unix seconds (UTC), unsigned.

// A recurring job, known by its name.
struct CronJob {
    std::string name;
    std::string expression;  // five cron fields, stored unchecked
    std::string instruction;
    std::optional<std::uint64_t> last_run;  // none: never fired
    std::optional<std::string> agent;       // none: runs for "Alpha"

    bool operator==(const CronJob&) const = default;
};

// A one-time instruction, due once the clock reaches execute_at.
struct ScheduledTask {
    std::string id;  // version-4 UUID, lower case
    std::string instruction;
    std::uint64_t execute_at = 0;
    std::optional<std::string> agent;  // none: runs for "Alpha"

    bool operator==(const ScheduledTask&) const = default;
};

// One run of a job ("schedule-<id>" for a task).
struct RunLog {
    std::string job_name;
    std::uint64_t timestamp = 0;
    bool success = false;
    std::string output;

    bool operator==(const RunLog&) const = default;
};

// The contents of scheduler.json; both lists keep their order.
struct SchedulerData {
    std::vector<CronJob> cron_jobs;
    std::vector<ScheduledTask> scheduled_tasks;

    bool operator==(const SchedulerData&) const = default;
};

// "Alpha": the agent of a job or task whose agent key is absent from the file.
std::string default_agent();

json::Fields<CronJob> json_fields(json::Tag<CronJob>);
json::Fields<ScheduledTask> json_fields(json::Tag<ScheduledTask>);
json::Fields<RunLog> json_fields(json::Tag<RunLog>);
json::Fields<SchedulerData> json_fields(json::Tag<SchedulerData>);

// Strict: a missing required key, a key twice, a wrong type, a negative or fractional time,
// a byte-order mark or text after the value fails the whole file.
Result<SchedulerData> read_scheduler_data(std::string_view text);
Result<std::vector<RunLog>> read_run_log(std::string_view text);

// Pretty, two spaces per level, every field written (null for none), no final newline.
std::string write_scheduler_data(const SchedulerData& data);
std::string write_run_log(const std::vector<RunLog>& runs);

}  // namespace tarvenix::scheduler
