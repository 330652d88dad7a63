/*
 * Turns the scheduler's records into JSON text and back. Each json_fields overload, chosen by its
 * Tag type, pairs file keys with struct members, and one such table serves both reading and
 * writing. SchedulerData's table names two lists whose elements use their own tables.
 */
#include "scheduler/scheduler_files.h"

#include "config/paths.h"

namespace tarvenix::scheduler {

// Also used when a trigger fires for a record whose agent is none, so a null agent stays null in
// the file.
std::string default_agent() { return std::string(config::kDefaultAgent); }

// An absent agent key reads as "Alpha"; an explicit null stays none.
json::Fields<CronJob> json_fields(json::Tag<CronJob>) {
    return {"CronJob",
            {
                json::field("name", &CronJob::name),
                json::field("expression", &CronJob::expression),
                json::field("instruction", &CronJob::instruction),
                json::field("last_run", &CronJob::last_run),
                json::field("agent", &CronJob::agent).if_absent(default_agent()),
            }};
}

json::Fields<ScheduledTask> json_fields(json::Tag<ScheduledTask>) {
    // execute_at is an absolute time: a task added at 1000 with a delay of 60 holds 1060, so a
    // restart does not lengthen the wait.
    return {"ScheduledTask",
            {
                json::field("id", &ScheduledTask::id),
                json::field("instruction", &ScheduledTask::instruction),
                json::field("execute_at", &ScheduledTask::execute_at),
                json::field("agent", &ScheduledTask::agent).if_absent(default_agent()),
            }};
}

json::Fields<RunLog> json_fields(json::Tag<RunLog>) {
    return {"RunLog",
            {
                json::field("job_name", &RunLog::job_name),
                json::field("timestamp", &RunLog::timestamp),
                json::field("success", &RunLog::success),
                json::field("output", &RunLog::output),
            }};
}

json::Fields<SchedulerData> json_fields(json::Tag<SchedulerData>) {
    return {"SchedulerData",
            {
                json::field("cron_jobs", &SchedulerData::cron_jobs),
                json::field("scheduled_tasks", &SchedulerData::scheduled_tasks),
            }};
}

Result<SchedulerData> read_scheduler_data(std::string_view text) { return json::read<SchedulerData>(text); }

// The file's top level is a bare array, unlike scheduler.json's object with two lists.
Result<std::vector<RunLog>> read_run_log(std::string_view text) { return json::read<std::vector<RunLog>>(text); }

std::string write_scheduler_data(const SchedulerData& data) { return json::write_pretty(data); }

// Keeps the vector's order, oldest run first.
std::string write_run_log(const std::vector<RunLog>& runs) { return json::write_pretty(runs); }

}  // namespace tarvenix::scheduler
