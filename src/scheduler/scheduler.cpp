#include "scheduler/scheduler.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include "common/uuid.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/paths.h"

namespace tarvenix::scheduler {
namespace {

template <typename T>
struct Loaded {
    T value{};
    bool unusable = false;  // the file exists but gave nothing
    std::string reason;
};

// A missing file is simply empty; any other failure leaves the file to be moved aside.
template <typename T>
Loaded<T> load_file(const std::filesystem::path& path) {
    Loaded<T> out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    auto text = fs::read_file(path);
    if (!text) {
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

}  // namespace

Scheduler::Scheduler(std::filesystem::path data_path, std::filesystem::path runs_path, SchedulerData data,
                     std::vector<RunLog> run_log)
    : data_path_(std::move(data_path)),
      runs_path_(std::move(runs_path)),
      data_(std::move(data)),
      run_log_(std::move(run_log)) {}

std::shared_ptr<Scheduler> Scheduler::load() {
    auto dir = config::data_dir();
    auto data_path = dir / "scheduler.json";
    auto runs_path = dir / "scheduler_runs.json";
    auto data = load_file<SchedulerData>(data_path);
    auto runs = load_file<std::vector<RunLog>>(runs_path);
    auto s = std::make_shared<Scheduler>(std::move(data_path), std::move(runs_path), std::move(data.value),
                                         std::move(runs.value));
    s->data_unsaved_ = {data.unusable, std::move(data.reason)};
    s->runs_unsaved_ = {runs.unusable, std::move(runs.reason)};
    return s;
}

Status Scheduler::replace_file(const std::filesystem::path& path, std::string_view bytes, Unsaved& unsaved) {
    if (unsaved.pending) {
        auto dest = fs::move_aside(path, unix_seconds_unsigned());
        if (!dest) return fail(dest.error().prefixed("Failed to move aside unreadable " + path.string() + ": "));
        if (*dest) {
            log::get(kLogTarget)->warn("Unreadable {} ({}) moved to {}", path.string(), unsaved.reason,
                                       (*dest)->string());
        }
        unsaved = {};
    }
    return fs::write_file_atomic(path, bytes);
}

Status Scheduler::save() {
    std::lock_guard data_lock(data_mutex_);
    if (auto s = replace_file(data_path_, write_scheduler_data(data_), data_unsaved_); !s) return s;
    std::lock_guard runs_lock(run_log_mutex_);
    return replace_file(runs_path_, write_run_log(run_log_), runs_unsaved_);
}

std::vector<CronJob> Scheduler::list_jobs() {
    std::lock_guard lock(data_mutex_);
    return data_.cron_jobs;
}

Status Scheduler::upsert_job(std::string_view name, std::string_view expression, std::string_view instruction,
                             std::string_view agent) {
    {
        std::lock_guard lock(data_mutex_);
        std::erase_if(data_.cron_jobs, [&](const CronJob& j) { return j.name == name; });
        data_.cron_jobs.push_back(CronJob{.name = std::string(name),
                                          .expression = std::string(expression),
                                          .instruction = std::string(instruction),
                                          .last_run = std::nullopt,
                                          .agent = std::string(agent)});
    }
    return save();
}

Result<bool> Scheduler::remove_job(std::string_view name) {
    std::size_t removed;
    {
        std::lock_guard lock(data_mutex_);
        removed = std::erase_if(data_.cron_jobs, [&](const CronJob& j) { return j.name == name; });
    }
    if (removed == 0) return false;
    if (auto s = save(); !s) return fail(s.error());
    return true;
}

Status Scheduler::add_task(std::string_view instruction, std::uint64_t delay_seconds, std::string_view agent) {
    const std::uint64_t now = unix_seconds_unsigned();
    // Saturating: a delay past the end of time must not wrap round to a task due at once.
    const std::uint64_t execute_at =
        delay_seconds > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                         : now + delay_seconds;
    ScheduledTask task{.id = new_uuid(),
                       .instruction = std::string(instruction),
                       .execute_at = execute_at,
                       .agent = std::string(agent)};
    {
        std::lock_guard lock(data_mutex_);
        data_.scheduled_tasks.push_back(std::move(task));
    }
    return save();
}

std::vector<RunLog> Scheduler::list_runs() {
    std::lock_guard lock(run_log_mutex_);
    return run_log_;
}

void Scheduler::record_run(std::string_view job_name, bool success, std::string_view output) {
    RunLog run{.job_name = std::string(job_name),
               .timestamp = unix_seconds_unsigned(),
               .success = success,
               .output = std::string(output)};
    {
        std::lock_guard lock(run_log_mutex_);
        run_log_.push_back(std::move(run));
        // One out per record: a log loaded longer than the cap keeps its length.
        if (run_log_.size() > kMaxRuns) run_log_.erase(run_log_.begin());
    }
    (void)save();  // the memory state stands; the next save writes it
}

namespace {

struct GlobalSlot {
    std::once_flag once;
    std::shared_ptr<Scheduler> value;  // written once, under `once`
    std::atomic<bool> set{false};
};

// Never destroyed: the scheduler lives until the process ends, whatever still runs.
GlobalSlot& global_slot() {
    static GlobalSlot& slot = *new GlobalSlot;
    return slot;
}

}  // namespace

void Scheduler::install_global(std::shared_ptr<Scheduler> scheduler) {
    if (!scheduler) return;
    GlobalSlot& slot = global_slot();
    std::call_once(slot.once, [&] {
        slot.value = std::move(scheduler);
        slot.set.store(true, std::memory_order_release);
    });
}

Result<std::shared_ptr<Scheduler>> Scheduler::global() {
    GlobalSlot& slot = global_slot();
    if (!slot.set.load(std::memory_order_acquire)) return fail("Scheduler not initialized");
    return slot.value;
}

}  // namespace tarvenix::scheduler
