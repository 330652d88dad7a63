#include "scheduler/scheduler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include "common/uuid.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/lay_over.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/paths.h"

namespace tarvenix::scheduler {
namespace {

template <typename T>
struct Loaded {
    fs::FileStamp stamp;  // taken before the read: a later save shows as a change
    T value{};
    bool unusable = false;  // the file exists but is damaged: its text is no such file, or it is no file
    std::string reason;
    // Why the read failed for now (no descriptor left, a failing disk, access refused): that
    // says nothing of the file, which stays as it is.
    std::optional<std::string> unavailable;
};

// A missing file is simply empty; a damaged one is left to be moved aside.
template <typename T>
Loaded<T> load_file(const std::filesystem::path& path) {
    Loaded<T> out;
    out.stamp = fs::FileStamp::of(path);
    if (out.stamp.error != 0) {
        out.unavailable = "Cannot read " + path.string() + ": " + os_error_text(out.stamp.error);
        return out;
    }
    if (!out.stamp.exists) return out;
    auto text = fs::read_file(path);
    if (!text && out.stamp.regular) {
        out.unavailable = "Cannot read " + path.string() + ": " + text.error().message();
    } else if (!text) {
        out.unusable = true;
        out.reason = text.error().message();
    } else if (!utf8::is_valid(*text)) {
        out.unusable = true;
        out.reason = "not UTF-8 text";
    } else if (auto parsed = json::parse<T>(*text); !parsed) {
        // Only the position: the parser's message may quote the file's texts.
        out.unusable = true;
        out.reason = "not a valid scheduler file at line " + std::to_string(parsed.error().line) + " column " +
                     std::to_string(parsed.error().column);
    } else {
        out.value = std::move(*parsed);
    }
    return out;
}

// Another process saved the file since we last read or wrote it. A file that is gone is
// nobody's save (saves rename a new file into place), so what we hold stands.
bool saved_by_another(const fs::FileStamp& now, const fs::FileStamp& known) { return now.exists && now != known; }

// One out per record: a log loaded longer than the cap keeps its length.
void append_run(std::vector<RunLog>& log, RunLog run) {
    log.push_back(std::move(run));
    if (log.size() > kMaxRuns) log.erase(log.begin());
}

// Keys whose items differ between the two lists, in either.
template <typename T, typename KeyOf>
std::vector<std::string_view> changed_keys(const std::vector<T>& before, const std::vector<T>& after, KeyOf key_of) {
    std::map<std::string_view, std::pair<std::vector<const T*>, std::vector<const T*>>> items;
    for (const auto& item : before) items[key_of(item)].first.push_back(&item);
    for (const auto& item : after) items[key_of(item)].second.push_back(&item);
    std::vector<std::string_view> out;
    for (const auto& [key, both] : items) {
        const auto& [old_items, new_items] = both;
        bool same =
            old_items.size() == new_items.size() && std::equal(old_items.begin(), old_items.end(), new_items.begin(),
                                                               [](const T* a, const T* b) { return *a == *b; });
        if (!same) out.push_back(key);
    }
    return out;
}

const std::string& job_name(const CronJob& job) { return job.name; }
const std::string& task_id(const ScheduledTask& task) { return task.id; }

// What is out of use while a file of that content is damaged, or moved aside.
template <typename T>
std::string_view what_stops() {
    if constexpr (std::is_same_v<T, SchedulerData>) {
        return "its jobs and tasks do not run";
    } else {
        return "its runs are not listed";
    }
}

// Said at the default level: the operator must hear that jobs stopped.
template <typename T>
void say_damaged(const std::filesystem::path& path, const std::string& reason) {
    log::get(kLogTarget)
        ->error("{} is damaged ({}): {}, and the next save moves it aside", path.string(), reason, what_stops<T>());
}

// Moves a damaged file aside, before a save replaces it.
Status move_aside(const std::filesystem::path& path, const std::string& reason, std::string_view stops) {
    auto dest = fs::move_aside(path, unix_seconds_unsigned());
    if (!dest) return fail(dest.error().prefixed("Failed to move aside unreadable " + path.string() + ": "));
    if (*dest) {
        log::get(kLogTarget)->error("Damaged {} ({}) moved to {}: {}", path.string(), reason, (*dest)->string(), stops);
    }
    return {};
}

}  // namespace

Scheduler::Scheduler(std::filesystem::path data_path, std::filesystem::path runs_path, SchedulerData data,
                     std::vector<RunLog> run_log)
    : data_path_(std::move(data_path)),
      runs_path_(std::move(runs_path)),
      data_(std::move(data)),
      data_file_{fs::FileStamp::of(data_path_)},
      run_log_(std::move(run_log)),
      runs_file_{fs::FileStamp::of(runs_path_)} {}

std::shared_ptr<Scheduler> Scheduler::load() {
    auto dir = config::data_dir();
    auto data_path = dir / "scheduler.json";
    auto runs_path = dir / "scheduler_runs.json";
    auto data = load_file<SchedulerData>(data_path);
    auto runs = load_file<std::vector<RunLog>>(runs_path);
    if (data.unusable) say_damaged<SchedulerData>(data_path, data.reason);
    if (runs.unusable) say_damaged<std::vector<RunLog>>(runs_path, runs.reason);
    auto s = std::make_shared<Scheduler>(std::move(data_path), std::move(runs_path), std::move(data.value),
                                         std::move(runs.value));
    s->data_file_ = {data.stamp, data.unusable, std::move(data.reason), false, std::move(data.unavailable)};
    s->runs_file_ = {runs.stamp, runs.unusable, std::move(runs.reason), false, std::move(runs.unavailable)};
    return s;
}

void Scheduler::refresh_data() {
    if (data_file_.writing) return;
    if (!data_file_.unavailable && !saved_by_another(fs::FileStamp::of(data_path_), data_file_.stamp)) return;
    auto loaded = load_file<SchedulerData>(data_path_);
    // No damage: what we hold stands, saves are refused with the reason, the next use reads again.
    data_file_.unavailable = std::move(loaded.unavailable);
    if (data_file_.unavailable || !loaded.stamp.exists) return;  // gone meanwhile: ours stands
    data_file_.stamp = loaded.stamp;
    if (loaded.unusable) {
        say_damaged<SchedulerData>(data_path_, loaded.reason);
        // What we hold is now nowhere else: keep it all for the next save, which first moves
        // the bad file aside.
        data_file_.move_aside = true;
        data_file_.reason = std::move(loaded.reason);
        for (const auto& job : data_.cron_jobs) mark(unsaved_jobs_, job.name);
        for (const auto& task : data_.scheduled_tasks) mark(unsaved_tasks_, task.id);
        return;
    }
    data_file_.move_aside = false;
    data_.cron_jobs = lay_over(std::move(loaded.value.cron_jobs), data_.cron_jobs, unsaved_jobs_, job_name);
    data_.scheduled_tasks =
        lay_over(std::move(loaded.value.scheduled_tasks), data_.scheduled_tasks, unsaved_tasks_, task_id);
}

void Scheduler::refresh_runs() {
    if (runs_file_.writing) return;
    if (!runs_file_.unavailable && !saved_by_another(fs::FileStamp::of(runs_path_), runs_file_.stamp)) return;
    auto loaded = load_file<std::vector<RunLog>>(runs_path_);
    runs_file_.unavailable = std::move(loaded.unavailable);
    if (runs_file_.unavailable || !loaded.stamp.exists) return;
    runs_file_.stamp = loaded.stamp;
    if (loaded.unusable) {
        say_damaged<std::vector<RunLog>>(runs_path_, loaded.reason);
        runs_file_.move_aside = true;
        runs_file_.reason = std::move(loaded.reason);
        return;
    }
    runs_file_.move_aside = false;
    std::vector<RunLog> log = std::move(loaded.value);
    const std::size_t ours = std::min(unsaved_runs_, run_log_.size());
    for (auto it = run_log_.end() - static_cast<std::ptrdiff_t>(ours); it != run_log_.end(); ++it) {
        append_run(log, std::move(*it));
    }
    run_log_ = std::move(log);
}

void Scheduler::mark(UnsavedKeys& keys, std::string_view key) {
    ++data_generation_;
    keys.insert_or_assign(std::string(key), data_generation_);
}

void Scheduler::mark_changes(const SchedulerData& before) {
    for (auto key : changed_keys(before.cron_jobs, data_.cron_jobs, job_name)) mark(unsaved_jobs_, key);
    for (auto key : changed_keys(before.scheduled_tasks, data_.scheduled_tasks, task_id)) mark(unsaved_tasks_, key);
}

Status Scheduler::replace_file(const std::filesystem::path& path, const std::string& bytes,
                               const std::optional<std::string>& move_reason, std::string_view stops, FileState& state,
                               std::mutex& mutex) {
    {
        std::lock_guard lock(mutex);
        state.writing = true;
    }
    auto done = [&](Result<fs::FileStamp> stamp) -> Status {
        std::lock_guard lock(mutex);
        state.writing = false;
        if (!stamp) return fail(stamp.error());
        state.stamp = *stamp;
        return {};
    };
    if (move_reason) {
        if (auto moved = move_aside(path, *move_reason, stops); !moved) return done(fail(moved.error()));
        std::lock_guard lock(mutex);
        state = {.writing = true};  // the file is gone now, by our own hand
    }
    if (auto written = fs::write_file_atomic(path, bytes); !written) return done(fail(written.error()));
    return done(fs::FileStamp::of(path));  // no other writer yet: its lock is still held
}

Scheduler::DataState Scheduler::data_state() {
    std::lock_guard lock(data_mutex_);
    refresh_data();
    return {data_, unsaved_jobs_, unsaved_tasks_};
}

void Scheduler::restore(DataState state) {
    std::lock_guard lock(data_mutex_);
    data_ = std::move(state.data);
    unsaved_jobs_ = std::move(state.jobs);
    unsaved_tasks_ = std::move(state.tasks);
}

Status Scheduler::write_data_file() {
    std::string bytes;
    std::uint64_t snapshot;
    std::optional<std::string> move_reason;
    {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        if (data_file_.unavailable) return fail(*data_file_.unavailable);  // a write could drop another's save
        bytes = write_scheduler_data(data_);
        snapshot = data_generation_;
        if (data_file_.move_aside) move_reason = data_file_.reason;
    }
    if (auto replaced =
            replace_file(data_path_, bytes, move_reason, what_stops<SchedulerData>(), data_file_, data_mutex_);
        !replaced) {
        return replaced;
    }
    std::lock_guard lock(data_mutex_);
    // A change made meanwhile through with_data keeps its mark for the next save.
    auto written_before = [&](const auto& item) { return item.second <= snapshot; };
    std::erase_if(unsaved_jobs_, written_before);
    std::erase_if(unsaved_tasks_, written_before);
    return {};
}

Status Scheduler::write_files() {
    if (auto written = write_data_file(); !written) return written;

    auto runs_lock = fs::FileLock::acquire(runs_path_);
    if (!runs_lock) return fail(runs_lock.error());
    std::string bytes;
    std::size_t pending;
    std::optional<std::string> move_reason;
    {
        std::lock_guard lock(run_log_mutex_);
        refresh_runs();
        if (runs_file_.unavailable) return fail(*runs_file_.unavailable);
        bytes = write_run_log(run_log_);
        pending = unsaved_runs_;
        if (runs_file_.move_aside) move_reason = runs_file_.reason;
    }
    if (auto replaced =
            replace_file(runs_path_, bytes, move_reason, what_stops<std::vector<RunLog>>(), runs_file_, run_log_mutex_);
        !replaced) {
        return replaced;
    }
    std::lock_guard lock(run_log_mutex_);
    unsaved_runs_ -= std::min(pending, unsaved_runs_);  // records made meanwhile stay unsaved
    return {};
}

Status Scheduler::save() {
    auto data_lock = fs::FileLock::acquire(data_path_);
    if (!data_lock) return fail(data_lock.error());
    return write_files();
}

std::vector<CronJob> Scheduler::list_jobs() {
    std::lock_guard lock(data_mutex_);
    refresh_data();
    return data_.cron_jobs;
}

// Each change takes scheduler.json's lock first and keeps it through the save, so what it
// read in is what it replaces. Without the lock the change still stays in memory.
Status Scheduler::upsert_job(std::string_view name, std::string_view expression, std::string_view instruction,
                             std::string_view agent) {
    auto data_lock = fs::FileLock::acquire(data_path_);
    {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        std::erase_if(data_.cron_jobs, [&](const CronJob& j) { return j.name == name; });
        data_.cron_jobs.push_back(CronJob{.name = std::string(name),
                                          .expression = std::string(expression),
                                          .instruction = std::string(instruction),
                                          .last_run = std::nullopt,
                                          .agent = std::string(agent)});
        mark(unsaved_jobs_, name);
    }
    if (!data_lock) return fail(data_lock.error());
    return write_files();
}

Result<bool> Scheduler::remove_job(std::string_view name) {
    auto data_lock = fs::FileLock::acquire(data_path_);
    std::size_t removed;
    {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        removed = std::erase_if(data_.cron_jobs, [&](const CronJob& j) { return j.name == name; });
        if (removed > 0) mark(unsaved_jobs_, name);
    }
    if (removed == 0) return false;
    if (!data_lock) return fail(data_lock.error());
    if (auto s = write_files(); !s) return fail(s.error());
    return true;
}

Status Scheduler::add_task(std::string_view instruction, std::uint64_t delay_seconds, std::string_view agent) {
    const std::uint64_t now = unix_seconds_unsigned();
    // Saturating: a delay past the end of time must not wrap round to a task due at once.
    const std::uint64_t execute_at = delay_seconds > std::numeric_limits<std::uint64_t>::max() - now
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + delay_seconds;
    ScheduledTask task{.id = new_uuid(),
                       .instruction = std::string(instruction),
                       .execute_at = execute_at,
                       .agent = std::string(agent)};
    auto data_lock = fs::FileLock::acquire(data_path_);
    {
        std::lock_guard lock(data_mutex_);
        refresh_data();
        mark(unsaved_tasks_, task.id);
        data_.scheduled_tasks.push_back(std::move(task));
    }
    if (!data_lock) return fail(data_lock.error());
    return write_files();
}

std::vector<RunLog> Scheduler::list_runs() {
    std::lock_guard lock(run_log_mutex_);
    refresh_runs();
    return run_log_;
}

void Scheduler::record_run(std::string_view job_name, bool success, std::string_view output) {
    RunLog run{.job_name = std::string(job_name),
               .timestamp = unix_seconds_unsigned(),
               .success = success,
               .output = std::string(output)};
    {
        // The run log's lock alone: the save below reads in what others saved and lays this
        // record after theirs.
        std::lock_guard lock(run_log_mutex_);
        refresh_runs();
        append_run(run_log_, std::move(run));
        ++unsaved_runs_;
    }
    (void)save();  // the memory state stands; the next save writes it
}

namespace {

// The copies of `name` in `dir` that fs::move_aside made ("<name>.corrupt-<seconds>[-<n>]"),
// oldest first.
std::vector<std::string> copies_moved_aside(const std::filesystem::path& dir, const std::string& name) {
    const std::string prefix = name + ".corrupt-";
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (!entry.starts_with(prefix)) continue;
        std::uint64_t seconds = 0, n = 1;
        auto rest = std::string_view(entry).substr(prefix.size());
        auto dash = rest.find('-');
        auto number = [](std::string_view digits, std::uint64_t& out) {
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
            return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
        };
        if (!number(rest.substr(0, dash), seconds)) continue;
        if (dash != std::string_view::npos && !number(rest.substr(dash + 1), n)) continue;
        found.push_back({{seconds, n}, std::move(entry)});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

template <typename T>
FileCheck check_file(const std::filesystem::path& dir, const std::string& name) {
    FileCheck out{.name = name, .moved_aside = copies_moved_aside(dir, name), .stops = what_stops<T>()};
    if (auto loaded = load_file<T>(dir / name); loaded.unusable) out.damage = std::move(loaded.reason);
    return out;
}

}  // namespace

std::vector<FileCheck> check_files(const std::filesystem::path& dir) {
    return {check_file<SchedulerData>(dir, "scheduler.json"),
            check_file<std::vector<RunLog>>(dir, "scheduler_runs.json")};
}

}  // namespace tarvenix::scheduler
