// The one cron scheduler state of the process: jobs, one-time tasks and the run log, kept in
// memory and mirrored in data/scheduler.json and data/scheduler_runs.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "scheduler/scheduler_files.h"

namespace tarvenix::scheduler {

inline constexpr std::string_view kLogTarget = "tarvenix::tools::cron";
// Recording trims the log to this many entries; a longer loaded log keeps its length.
inline constexpr std::size_t kMaxRuns = 100;

// Shared by reference counting (main task, the process-wide handle, the loop, the heartbeat).
// Every change through these operations is followed by a save of both files.
class Scheduler {
public:
    // Reads both files of <home>/data. A missing, unreadable or unparsable file gives empty
    // lists; one that exists but cannot be used is moved aside at the first save, so that
    // save does not erase it. Writes nothing and never fails.
    static std::shared_ptr<Scheduler> load();

    // A scheduler over these two files holding this state; nothing is read or written.
    Scheduler(std::filesystem::path data_path, std::filesystem::path runs_path, SchedulerData data,
              std::vector<RunLog> run_log);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const std::filesystem::path& data_path() const { return data_path_; }
    const std::filesystem::path& runs_path() const { return runs_path_; }

    // Writes scheduler.json, then scheduler_runs.json, each atomically; the first failure is
    // returned and the later file left alone. The memory state stays as it is either way.
    Status save();

    std::vector<CronJob> list_jobs();
    // Replaces every job of that name by one new job at the end, with no last run; saves.
    Status upsert_job(std::string_view name, std::string_view expression, std::string_view instruction,
                      std::string_view agent);
    // Whether a job was removed; saves only then.
    Result<bool> remove_job(std::string_view name);
    // Appends a task due `delay_seconds` from now under a new id; saves.
    Status add_task(std::string_view instruction, std::uint64_t delay_seconds, std::string_view agent);

    std::vector<RunLog> list_runs();
    // Appends a run stamped now, drops the oldest past kMaxRuns, saves; a failed save is dropped.
    void record_run(std::string_view job_name, bool success, std::string_view output);

    // Runs fn on the data under its lock, held only for fn (the loop's changes, the
    // heartbeat's reads). fn may list the runs (data before run log) but must not call an
    // operation that takes the data lock itself.
    template <typename F>
    std::invoke_result_t<F, SchedulerData&> with_data(F&& fn) {
        std::lock_guard lock(data_mutex_);
        return std::forward<F>(fn)(data_);
    }

    // Publishes the process's scheduler once; a second install keeps the first.
    static void install_global(std::shared_ptr<Scheduler> scheduler);
    // The published scheduler, or "Scheduler not initialized".
    static Result<std::shared_ptr<Scheduler>> global();

private:
    // A file that existed but could not be used, still to be moved aside before it is
    // replaced. Guarded by the mutex of the data it belongs to.
    struct Unsaved {
        bool pending = false;
        std::string reason;
    };
    // Moves an unusable file aside first, then writes `bytes` atomically. The caller holds
    // the mutex that guards `unsaved`.
    static Status replace_file(const std::filesystem::path& path, std::string_view bytes, Unsaved& unsaved);

    const std::filesystem::path data_path_;
    const std::filesystem::path runs_path_;

    // Lock order: data_mutex_ before run_log_mutex_. Only save() holds both; nothing holds
    // run_log_mutex_ while it waits for data_mutex_.
    std::mutex data_mutex_;
    SchedulerData data_;     // guarded by data_mutex_
    Unsaved data_unsaved_;   // guarded by data_mutex_

    std::mutex run_log_mutex_;
    std::vector<RunLog> run_log_;  // guarded by run_log_mutex_, oldest first
    Unsaved runs_unsaved_;         // guarded by run_log_mutex_
};

}  // namespace tarvenix::scheduler
