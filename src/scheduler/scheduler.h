// The one cron scheduler state of the process: jobs, one-time tasks and the run log, kept in
// memory and mirrored in data/scheduler.json and data/scheduler_runs.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "scheduler/scheduler_files.h"

namespace tarvenix::scheduler {

inline constexpr std::string_view kLogTarget = "tarvenix::tools::cron";
// Recording trims the log to this many entries; a longer loaded log keeps its length.
inline constexpr std::size_t kMaxRuns = 100;

// Shared by reference counting (main task, the process-wide handle, the loop, the heartbeat).
// Every change through these operations is followed by a save of both files. Other processes
// of the same home change the files too: a save holds each file's lock (fs::FileLock) while
// it reads in what another process saved since, lays this process's unsaved changes over it
// and renames the new file into place, and every read first reads in such a save.
class Scheduler {
public:
    // Reads both files of <home>/data. A missing or damaged file gives empty lists; a damaged
    // one (its text is no such file, or it is no file) is said at the default level and moved
    // aside at the first save, so that save does not erase it. A read that fails for now (no
    // descriptor left, a failing disk) is no damage: the file is read again at the next use,
    // and saves fail with the reason until it reads. Writes nothing and never fails.
    static std::shared_ptr<Scheduler> load();

    // A scheduler over these two files holding this state, taken to be what they hold now;
    // what another process saves later is read in. Nothing is read or written here.
    Scheduler(std::filesystem::path data_path, std::filesystem::path runs_path, SchedulerData data,
              std::vector<RunLog> run_log);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const std::filesystem::path& data_path() const { return data_path_; }
    const std::filesystem::path& runs_path() const { return runs_path_; }

    // Writes scheduler.json, then scheduler_runs.json, each atomically under its lock after
    // reading in what another process saved; the first failure is returned and the later file
    // left alone. The memory state stays as it is either way.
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
    // heartbeat's reads), after reading in what another process saved. What fn changes is
    // marked, by job name and task id, so the next save lays it over what others saved. fn
    // may list the runs (data before run log) but must not call an operation that takes the
    // data lock itself.
    template <typename F>
    std::invoke_result_t<F, SchedulerData&> with_data(F&& fn) {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        MarkChanges marks(*this);  // destroyed before the lock
        return std::forward<F>(fn)(data_);
    }

    // Runs fn on the data under scheduler.json's lock, after reading in what another process
    // saved, and writes that file before the lock goes: what fn takes out (a due task, a cron
    // run) no other process can take too. When the file cannot be written, the data is put
    // back as it was and the error comes instead of fn's result.
    template <typename F>
    Result<std::invoke_result_t<F, SchedulerData&>> claim(F&& fn) {
        auto file_lock = fs::FileLock::acquire(data_path_);
        if (!file_lock) return fail(file_lock.error());
        auto before = data_state();
        auto taken = with_data(std::forward<F>(fn));
        if (auto written = write_data_file(); !written) {
            restore(std::move(before));
            return fail(written.error());
        }
        return taken;
    }

    // Runs fn on the data as it stands, read-only, under its lock: what only looks (a tick with
    // nothing due, the heartbeat's listing) costs no copy and no comparison of the records.
    template <typename F>
    std::invoke_result_t<F, const SchedulerData&> read_data(F&& fn) {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        return std::forward<F>(fn)(std::as_const(data_));
    }

private:
    // Job names or task ids that our changes touched and that no save has written since, each
    // with the generation of its latest change: for these our list, not the file, is the truth.
    using UnsavedKeys = std::map<std::string, std::uint64_t, std::less<>>;

    // One file as this process last read or wrote it; guarded by the mutex of its contents.
    struct FileState {
        fs::FileStamp stamp;
        // The file exists but could not be used: move it aside before it is replaced.
        bool move_aside = false;
        std::string reason;
        // A save of ours is being written: until its stamp is known, a new stamp on the file is
        // our own, not another process's save.
        bool writing = false;
        // Why the last read failed for now: every use reads again, and saves fail with it.
        std::optional<std::string> unavailable;
    };

    // Marks what with_data's fn changed, when it goes.
    struct MarkChanges {
        explicit MarkChanges(Scheduler& s) : scheduler(s), before(s.data_) {}
        ~MarkChanges() { scheduler.mark_changes(before); }
        Scheduler& scheduler;
        const SchedulerData before;
    };

    // What claim puts back when its write fails.
    struct DataState {
        SchedulerData data;
        UnsavedKeys jobs;
        UnsavedKeys tasks;
    };
    // The data as read in now, under its mutex.
    DataState data_state();
    void restore(DataState state);

    // data_mutex_ held: reads in scheduler.json when another process saved it since, with our
    // unsaved changes laid over it.
    void refresh_data();
    // run_log_mutex_ held: the same for scheduler_runs.json, with our unsaved records after
    // the file's.
    void refresh_runs();
    // data_mutex_ held: marks a changed job or task.
    void mark(UnsavedKeys& keys, std::string_view key);
    // data_mutex_ held: marks every job and task that differs from `before`.
    void mark_changes(const SchedulerData& before);
    // scheduler.json's lock held: writes both files, each from a snapshot taken under its
    // mutex and written outside it, scheduler_runs.json under its own lock, taken second.
    Status write_files();
    // scheduler.json's lock held: writes scheduler.json alone, likewise.
    Status write_data_file();
    // The file's lock held, `mutex` (guarding `state`) not: moves a bad file aside when
    // `move_reason` is set, saying what of it (`stops`) is out of use, then writes `bytes`
    // over it and keeps the stamp of what it wrote.
    static Status replace_file(const std::filesystem::path& path, const std::string& bytes,
                               const std::optional<std::string>& move_reason, std::string_view stops, FileState& state,
                               std::mutex& mutex);

    const std::filesystem::path data_path_;
    const std::filesystem::path runs_path_;

    // Lock order: data_mutex_ before run_log_mutex_; only with_data's fn holds both. File
    // locks: scheduler.json's before scheduler_runs.json's, and no mutex is held while
    // waiting for either.
    std::mutex data_mutex_;
    SchedulerData data_;         // guarded by data_mutex_
    FileState data_file_;        // guarded by data_mutex_
    UnsavedKeys unsaved_jobs_;   // guarded by data_mutex_
    UnsavedKeys unsaved_tasks_;  // guarded by data_mutex_
    // Guarded by data_mutex_: counts the changes marked. A save clears only the marks its
    // snapshot holds, so a change made through with_data while it writes stays marked.
    std::uint64_t data_generation_ = 0;

    std::mutex run_log_mutex_;
    std::vector<RunLog> run_log_;  // guarded by run_log_mutex_, oldest first
    FileState runs_file_;          // guarded by run_log_mutex_
    // Guarded by run_log_mutex_: how many records at the log's end no save has written yet.
    std::size_t unsaved_runs_ = 0;
};

// How one of the two scheduler files of a data folder stands, for the doctor.
struct FileCheck {
    std::string name;                      // "scheduler.json" or "scheduler_runs.json"
    std::optional<std::string> damage;     // why the file there is damaged, when it is
    std::vector<std::string> moved_aside;  // copies of damaged files that saves moved aside, oldest first
    std::string_view stops;                // what is out of use while it is damaged or moved aside
};

// Both files of `dir`, judged by the rules the scheduler reads them by; reads nothing else.
std::vector<FileCheck> check_files(const std::filesystem::path& dir);

}  // namespace tarvenix::scheduler
