#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "scheduler/printers.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace tarvenix::scheduler {
namespace {

using testing::test_data;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The clock the scheduler reads: time() runs on a coarser clock that can lag it by a tick.
std::uint64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The folder's files, but for the scheduler files' locks, which stay once made.
std::vector<std::string> folder_entries(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const auto& p = e.path();
        if (p != fs::lock_path(dir / "scheduler.json") && p != fs::lock_path(dir / "scheduler_runs.json")) {
            names.insert(p.filename().string());
        }
    }
    return {names.begin(), names.end()};
}

class SchedulerTest : public testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(fs::create_dirs(data_dir())); }
    stdfs::path data_dir() const { return temp_.home() / "data"; }
    void write(const char* name, std::string_view text) const {
        temp_.write(stdfs::path(".tarvenix") / "data" / name, text);
    }
    std::string read(const char* name) const { return temp_.read(stdfs::path(".tarvenix") / "data" / name); }
    bool exists(const char* name) const { return stdfs::exists(data_dir() / name); }

    // What both files hold now, read back as values.
    SchedulerData saved_data() const { return read_scheduler_data(read("scheduler.json")).value(); }
    std::vector<RunLog> saved_runs() const { return read_run_log(read("scheduler_runs.json")).value(); }
};

TEST_F(SchedulerTest, LoadsTheFilesOrNothingAndWritesNothing) {
    auto empty = Scheduler::load();
    EXPECT_EQ(empty->data_path(), data_dir() / "scheduler.json");
    EXPECT_EQ(empty->runs_path(), data_dir() / "scheduler_runs.json");
    EXPECT_TRUE(empty->list_jobs().empty());
    EXPECT_TRUE(empty->list_runs().empty());
    EXPECT_TRUE(folder_entries(data_dir()).empty());

    write("scheduler.json", test_data("scheduler/scheduler.json"));
    write("scheduler_runs.json", test_data("scheduler/scheduler_runs.json"));
    auto s = Scheduler::load();
    auto want = read_scheduler_data(test_data("scheduler/scheduler.json")).value();
    EXPECT_EQ(s->list_jobs(), want.cron_jobs);
    EXPECT_EQ(s->with_data([](SchedulerData& d) { return d; }), want);
    EXPECT_EQ(s->list_runs(), read_run_log(test_data("scheduler/scheduler_runs.json")).value());

    // A save writes the same bytes back.
    ASSERT_TRUE(s->save());
    EXPECT_EQ(read("scheduler.json"), test_data("scheduler/scheduler.json"));
    EXPECT_EQ(read("scheduler_runs.json"), test_data("scheduler/scheduler_runs.json"));
}

TEST_F(SchedulerTest, UpsertReplacesEveryJobOfTheNameWithOneNewJobAtTheEnd) {
    write("scheduler.json", R"({"cron_jobs": [
        {"name": "a", "expression": "1 * * * *", "instruction": "old1", "last_run": 10, "agent": "X"},
        {"name": "b", "expression": "* * * * *", "instruction": "keep", "last_run": 20},
        {"name": "a", "expression": "2 * * * *", "instruction": "old2", "last_run": 30, "agent": null},
        {"name": "A", "expression": "* * * * *", "instruction": "other case"}],
        "scheduled_tasks": []})");
    auto s = Scheduler::load();
    ASSERT_TRUE(s->upsert_job("a", "not a cron expression", "new", "Beta"));

    std::vector<CronJob> want{{"b", "* * * * *", "keep", 20, "Alpha"},
                              {"A", "* * * * *", "other case", std::nullopt, "Alpha"},
                              {"a", "not a cron expression", "new", std::nullopt, "Beta"}};
    EXPECT_EQ(s->list_jobs(), want);
    EXPECT_EQ(saved_data().cron_jobs, want);
    EXPECT_EQ(saved_runs(), std::vector<RunLog>{});  // both files are written
}

TEST_F(SchedulerTest, RemoveTakesEveryJobOfTheNameAndSavesOnlyThen) {
    auto s = Scheduler::load();
    ASSERT_TRUE(s->upsert_job("a", "*", "1", "Alpha"));
    ASSERT_TRUE(s->upsert_job("b", "*", "2", "Alpha"));
    s->with_data([](SchedulerData& d) { d.cron_jobs.push_back(d.cron_jobs[0]); });  // two jobs "a"
    stdfs::remove(data_dir() / "scheduler.json");
    stdfs::remove(data_dir() / "scheduler_runs.json");

    auto none = s->remove_job("missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(exists("scheduler.json"));
    EXPECT_FALSE(exists("scheduler_runs.json"));

    auto removed = s->remove_job("a");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    ASSERT_EQ(s->list_jobs().size(), 1u);
    EXPECT_EQ(s->list_jobs()[0].name, "b");
    EXPECT_EQ(saved_data().cron_jobs, s->list_jobs());
    EXPECT_TRUE(exists("scheduler_runs.json"));
}

TEST_F(SchedulerTest, AddTaskAppendsATaskDueAfterTheDelayUnderANewId) {
    auto s = Scheduler::load();
    const std::uint64_t before = now();
    ASSERT_TRUE(s->add_task("first", 90, "Beta"));
    ASSERT_TRUE(s->add_task("second", 0, "Alpha"));
    ASSERT_TRUE(s->add_task("never", UINT64_MAX, "Alpha"));
    const std::uint64_t after = now();

    auto tasks = saved_data().scheduled_tasks;
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks, s->with_data([](SchedulerData& d) { return d.scheduled_tasks; }));
    EXPECT_EQ(tasks[0].instruction, "first");
    EXPECT_EQ(tasks[0].agent, "Beta");
    EXPECT_GE(tasks[0].execute_at, before + 90);
    EXPECT_LE(tasks[0].execute_at, after + 90);
    EXPECT_EQ(tasks[1].instruction, "second");
    EXPECT_GE(tasks[1].execute_at, before);
    EXPECT_LE(tasks[1].execute_at, after);
    // A delay past the end of time stays in the future instead of wrapping round to now.
    EXPECT_EQ(tasks[2].execute_at, UINT64_MAX);

    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& t : tasks) EXPECT_TRUE(std::regex_match(t.id, v4)) << t.id;
    EXPECT_NE(tasks[0].id, tasks[1].id);
}

TEST_F(SchedulerTest, RecordRunAppendsAndKeepsAtMostAHundred) {
    auto s = Scheduler::load();
    const std::uint64_t before = now();
    for (int i = 0; i < 101; ++i) s->record_run("job" + std::to_string(i), i % 2 == 0, "out");
    const std::uint64_t after = now();

    auto runs = s->list_runs();
    ASSERT_EQ(runs.size(), kMaxRuns);
    EXPECT_EQ(runs.front().job_name, "job1");  // the oldest went
    EXPECT_EQ(runs.back().job_name, "job100");
    EXPECT_TRUE(runs.back().success);
    EXPECT_EQ(runs.back().output, "out");
    EXPECT_GE(runs.back().timestamp, before);
    EXPECT_LE(runs.back().timestamp, after);
    EXPECT_EQ(saved_runs(), runs);
    EXPECT_EQ(saved_data(), SchedulerData{});
}

TEST_F(SchedulerTest, ALoadedLogLongerThanTheCapKeepsItsLength) {
    std::vector<RunLog> long_log;
    for (int i = 0; i < 150; ++i) long_log.push_back({"old" + std::to_string(i), 1, true, "o"});
    write("scheduler_runs.json", write_run_log(long_log));
    auto s = Scheduler::load();
    s->record_run("new1", false, "boom");
    s->record_run("new2", true, "ok");

    auto runs = s->list_runs();
    ASSERT_EQ(runs.size(), 150u);
    EXPECT_EQ(runs.front().job_name, "old2");
    EXPECT_EQ(runs[148].job_name, "new1");
    EXPECT_EQ(runs.back().job_name, "new2");
    EXPECT_EQ(saved_runs().size(), 150u);
}

TEST_F(SchedulerTest, AFailedSaveIsReturnedAndTheChangeStaysInMemory) {
    using testing::Call;
    struct Case {
        Call call;
        int error;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {Call::Open, ENOENT, "No such file or directory (os error 2)"},  // no data folder
             {Call::Lock, ENOLCK,
              "Failed to lock " + fs::lock_path(data_dir() / "scheduler.json").string() +
                  ": No locks available (os error 37)"},
             {Call::Write, ENOSPC, "No space left on device (os error 28)"},
             {Call::Fsync, EIO, "Input/output error (os error 5)"},
             {Call::Rename, EIO, "Input/output error (os error 5)"},
         }) {
        SCOPED_TRACE(c.want);
        for (const auto& e : stdfs::directory_iterator(data_dir())) stdfs::remove_all(e.path());
        auto s = Scheduler::load();
        {
            testing::TestEnv env;
            env.fail(c.call, c.error, 1, testing::kEvery);
            auto upserted = s->upsert_job("a", "*", "i", "Alpha");
            ASSERT_FALSE(upserted);
            EXPECT_EQ(upserted.error().message(), c.want);
            EXPECT_FALSE(s->add_task("t", 5, "Alpha"));
            s->record_run("r", true, "ok");  // dropped without a word
            EXPECT_EQ(s->list_jobs().size(), 1u);
            EXPECT_EQ(s->with_data([](SchedulerData& d) { return d.scheduled_tasks.size(); }), 1u);
            EXPECT_EQ(s->list_runs().size(), 1u);
            auto removed = s->remove_job("a");
            EXPECT_FALSE(removed);
            EXPECT_TRUE(s->list_jobs().empty());
            EXPECT_TRUE(folder_entries(data_dir()).empty());
        }
        // The next save that can write, writes everything.
        ASSERT_TRUE(s->save());
        EXPECT_EQ(saved_data().scheduled_tasks.size(), 1u);
        EXPECT_EQ(saved_runs().size(), 1u);
    }
}

// A reader holding the old file (here a second link to it) keeps the old bytes whole, and no
// temporary file is left behind.
TEST_F(SchedulerTest, SavesReplaceTheFilesAtomically) {
    auto s = Scheduler::load();
    ASSERT_TRUE(s->upsert_job("a", "*", "first", "Alpha"));
    const std::string first = read("scheduler.json");
    stdfs::create_hard_link(data_dir() / "scheduler.json", temp_.path() / "old_view");

    ASSERT_TRUE(s->upsert_job("a", "*", "second", "Alpha"));
    EXPECT_EQ(fs::read_file(temp_.path() / "old_view").value(), first);
    EXPECT_EQ(saved_data().cron_jobs.at(0).instruction, "second");
    EXPECT_EQ(folder_entries(data_dir()), (std::vector<std::string>{"scheduler.json", "scheduler_runs.json"}));
}

// A file that exists but gives nothing loads as empty, stays untouched by the load, and is
// moved aside whole by the first save instead of being overwritten.
TEST_F(SchedulerTest, UnusableFilesAreMovedAsideBeforeTheFirstSave) {
    struct Case {
        const char* file;
        std::string content;
    };
    const std::string job = R"({"name": "keep me", "expression": "*", "instruction": "i")";
    for (const auto& [file, content] : std::initializer_list<Case>{
             {"scheduler.json", R"({"cron_jobs": [)" + job + "}]}"},  // no scheduled_tasks
             {"scheduler.json", R"({"cron_jobs": [)" + job + R"(, "last_run": -1}], "scheduled_tasks": []})"},
             {"scheduler.json", "\xEF\xBB\xBF{\"cron_jobs\": [], \"scheduled_tasks\": []}"},
             {"scheduler.json", "{\"cron_jobs\": [], \"scheduled_tasks\": [], \"x\": \"\xff\"}"},
             {"scheduler.json", "{\"cron_jobs\": ["},
             {"scheduler_runs.json", R"([{"job_name": "a", "timestamp": 1.5, "success": true, "output": ""}])"},
             {"scheduler_runs.json", "[] x"},
         }) {
        SCOPED_TRACE(content);
        for (const auto& e : stdfs::directory_iterator(data_dir())) stdfs::remove_all(e.path());
        write(file, content);
        testing::LogCapture logs;

        auto s = Scheduler::load();
        EXPECT_TRUE(s->list_jobs().empty());
        EXPECT_TRUE(s->list_runs().empty());
        EXPECT_EQ(folder_entries(data_dir()), std::vector<std::string>{file});
        EXPECT_EQ(read(file), content);

        const std::uint64_t before = now();
        ASSERT_TRUE(s->upsert_job("new", "*", "i", "Alpha"));
        const std::uint64_t after = now();
        auto entries = folder_entries(data_dir());
        ASSERT_EQ(entries.size(), 3u);
        std::string moved;
        for (const auto& name : entries) {
            if (name.starts_with(std::string(file) + ".corrupt-")) moved = name;
        }
        ASSERT_FALSE(moved.empty());
        std::uint64_t stamp = std::stoull(moved.substr(std::string(file).size() + 9));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(fs::read_file(data_dir() / moved).value(), content);
        EXPECT_TRUE(logs.contains(spdlog::level::err, "moved to")) << logs.text();
        EXPECT_EQ(saved_data().cron_jobs.size(), 1u);

        // Moved once: later saves replace the new file as usual.
        ASSERT_TRUE(s->upsert_job("newer", "*", "i", "Alpha"));
        EXPECT_EQ(folder_entries(data_dir()).size(), 3u);
        EXPECT_EQ(saved_data().cron_jobs.size(), 2u);
    }
}

TEST_F(SchedulerTest, AnUnreadableFileIsMovedAsideToo) {
    stdfs::create_directory(data_dir() / "scheduler.json");  // exists, cannot be read as a file
    auto s = Scheduler::load();
    EXPECT_TRUE(s->list_jobs().empty());
    testing::LogCapture logs;
    ASSERT_TRUE(s->save());
    EXPECT_EQ(saved_data(), SchedulerData{});
    EXPECT_EQ(folder_entries(data_dir()).size(), 3u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Is a directory")) << logs.text();
}

// Jobs stop while their file is damaged: that is said at the default level (errors) when the
// damage is found, at the load or by a later read, and again when a save moves the file aside.
TEST_F(SchedulerTest, DamageIsSaidAtTheDefaultLevel) {
    struct Case {
        const char* file;
        const char* stops;
        bool found_later;
    };
    const std::string why = "(not a valid scheduler file at line 1 column 2)";
    for (const auto& c : std::initializer_list<Case>{
             {"scheduler.json", "its jobs and tasks do not run", false},
             {"scheduler.json", "its jobs and tasks do not run", true},
             {"scheduler_runs.json", "its runs are not listed", false},
             {"scheduler_runs.json", "its runs are not listed", true},
         }) {
        SCOPED_TRACE(std::string(c.file) + (c.found_later ? ", found later" : ", found at the load"));
        for (const auto& e : stdfs::directory_iterator(data_dir())) stdfs::remove_all(e.path());
        testing::LogCapture logs;
        std::shared_ptr<Scheduler> s;
        if (c.found_later) {
            s = Scheduler::load();
            write(c.file, "[broken");
            (void)s->list_jobs();
            (void)s->list_runs();
        } else {
            write(c.file, "[broken");
            s = Scheduler::load();
        }
        const std::string path = (data_dir() / c.file).string();
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  path + " is damaged " + why + ": " + c.stops + ", and the next save moves it aside"))
            << logs.text();
        ASSERT_TRUE(s->save());
        std::string moved;
        for (const auto& name : folder_entries(data_dir())) {
            if (name.starts_with(std::string(c.file) + ".corrupt-")) moved = name;
        }
        ASSERT_FALSE(moved.empty());
        EXPECT_TRUE(logs.contains(spdlog::level::err, "Damaged " + path + " " + why + " moved to " +
                                                          (data_dir() / moved).string() + ": " + c.stops))
            << logs.text();
    }
}

// A read that fails for now (no descriptor left, as under a burst of clients) is no damage:
// the files stay in place, nothing held or saved by another process is lost, a change or a
// claim is refused with the reason, and the next use reads the files again.
TEST_F(SchedulerTest, AReadThatFailsForNowLosesNothing) {
    const ScheduledTask task{.id = "task-1", .instruction = "due", .execute_at = 0, .agent = "Alpha"};
    auto save_as_another = [&](const std::vector<std::string>& names) {
        SchedulerData data{.scheduled_tasks = {task}};
        std::vector<RunLog> runs;
        for (const auto& n : names) {
            data.cron_jobs.push_back({.name = n, .expression = "* * * * *", .instruction = "i", .agent = "Alpha"});
            runs.push_back({.job_name = n, .timestamp = 1, .success = true, .output = "ok"});
        }
        ASSERT_TRUE(fs::write_file_atomic(data_dir() / "scheduler.json", write_scheduler_data(data)));
        ASSERT_TRUE(fs::write_file_atomic(data_dir() / "scheduler_runs.json", write_run_log(runs)));
    };
    auto job_names = [](const std::vector<CronJob>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.name);
        return out;
    };
    auto run_names = [](const std::vector<RunLog>& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r.job_name);
        return out;
    };
    const std::string cannot_read = "Cannot read " + (data_dir() / "scheduler.json").string() + ": Too many open files";
    struct Case {
        const char* where;
        int spare;          // opens that still work: one lets a change take the file's lock, then read
        bool loaded_first;  // the files were read before another process saved
        std::function<void(std::shared_ptr<Scheduler>&)> meanwhile;
    };
    const std::initializer_list<Case> cases{
        {"the load", 0, false,
         [&](std::shared_ptr<Scheduler>& s) {
             s = Scheduler::load();
             EXPECT_TRUE(s->list_jobs().empty());
             EXPECT_TRUE(s->list_runs().empty());
             auto upserted = s->upsert_job("mine", "* * * * *", "i", "Alpha");
             ASSERT_FALSE(upserted);
             EXPECT_NE(upserted.error().message().find("Too many open files"), std::string::npos);
         }},
        {"a listing", 0, true,
         [&](std::shared_ptr<Scheduler>& s) {
             EXPECT_EQ(job_names(s->list_jobs()), std::vector<std::string>{"keep"});
             EXPECT_EQ(run_names(s->list_runs()), std::vector<std::string>{"keep"});
         }},
        {"the re-read of a change", 1, true,
         [&](std::shared_ptr<Scheduler>& s) {
             auto upserted = s->upsert_job("mine", "* * * * *", "i", "Alpha");
             ASSERT_FALSE(upserted);
             EXPECT_TRUE(upserted.error().message().starts_with(cannot_read)) << upserted.error().message();
         }},
        {"the re-read of a claim", 1, true,
         [&](std::shared_ptr<Scheduler>& s) {
             auto taken = s->claim([](SchedulerData& d) { return std::exchange(d.scheduled_tasks, {}); });
             ASSERT_FALSE(taken);
             EXPECT_TRUE(taken.error().message().starts_with(cannot_read)) << taken.error().message();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (const auto& e : stdfs::directory_iterator(data_dir())) stdfs::remove_all(e.path());
        std::shared_ptr<Scheduler> s;
        if (c.loaded_first) {
            save_as_another({"keep"});
            s = Scheduler::load();
            ASSERT_EQ(s->list_jobs().size(), 1u);
        }
        save_as_another({"keep", "theirs"});
        {
            testing::TestEnv env;
            env.fail(testing::Call::Open, EMFILE, c.spare + 1, testing::kEvery);
            c.meanwhile(s);
        }
        ASSERT_TRUE(s->upsert_job("mine", "* * * * *", "i", "Alpha"));
        s->record_run("mine", true, "ok");
        EXPECT_EQ(job_names(saved_data().cron_jobs), (std::vector<std::string>{"keep", "theirs", "mine"}));
        EXPECT_EQ(saved_data().scheduled_tasks, std::vector<ScheduledTask>{task});
        EXPECT_EQ(run_names(saved_runs()), (std::vector<std::string>{"keep", "theirs", "mine"}));
        EXPECT_EQ(folder_entries(data_dir()), (std::vector<std::string>{"scheduler.json", "scheduler_runs.json"}));
    }
}

TEST_F(SchedulerTest, AMoveAsideNeverReplacesAnEarlierCopy) {
    write("scheduler.json", "broken");
    auto s = Scheduler::load();
    // Earlier copies under the names this second (and the next) would give.
    const std::uint64_t t = now();
    for (std::uint64_t sec : {t, t + 1}) {
        write(("scheduler.json.corrupt-" + std::to_string(sec)).c_str(), "earlier");
    }
    ASSERT_TRUE(s->save());

    std::multiset<std::string> kept;
    for (const auto& name : folder_entries(data_dir())) {
        if (name.find(".corrupt-") != std::string::npos) kept.insert(fs::read_file(data_dir() / name).value());
    }
    EXPECT_EQ(kept, (std::multiset<std::string>{"broken", "earlier", "earlier"}));
}

TEST_F(SchedulerTest, WithDataHoldsTheLockOnlyForTheCall) {
    auto s = Scheduler::load();
    ASSERT_TRUE(s->upsert_job("a", "*", "i", "Alpha"));
    auto count = s->with_data([](SchedulerData& d) {
        d.cron_jobs[0].last_run = 42;
        return d.cron_jobs.size();
    });
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(s->list_jobs()[0].last_run, 42u);  // would hang if the lock were still held
}

// record_run appends under the run-log lock alone and waits for the data lock only in its
// save: while another thread holds the data lock, the run is already listed and no file is
// written; once the data lock is free the save completes.
TEST_F(SchedulerTest, RecordRunNeverHoldsTheRunLogWhileWaitingForData) {
    auto s = Scheduler::load();
    std::future<void> recording;
    std::future<bool> listed;
    bool written_early = true;
    s->with_data([&](SchedulerData&) {
        recording = std::async(std::launch::async, [&] { s->record_run("job", true, "ok"); });
        listed = std::async(std::launch::async, [&] {
            for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
                if (!s->list_runs().empty()) return true;
                std::this_thread::sleep_for(1ms);
            }
            return false;
        });
        // Both futures live outside this call, so a wrong order times out instead of hanging.
        bool ok = listed.wait_for(5s) == std::future_status::ready && listed.get();
        EXPECT_TRUE(ok) << "the run log stayed locked while record_run waited for the data lock";
        written_early = exists("scheduler_runs.json");
    });
    EXPECT_FALSE(written_early);
    ASSERT_EQ(recording.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(saved_runs().size(), 1u);
}

// Every operation at once from several threads, including readers that take the run log
// under the data lock (the allowed order): all finish, and the files match memory.
TEST_F(SchedulerTest, OperationsFromManyThreadsFinishAndAgree) {
    auto s = Scheduler::load();
    constexpr int kRounds = 25;
    auto run = [&](auto body) {
        return std::async(std::launch::async, [&, body] {
            for (int i = 0; i < kRounds; ++i) body(i);
        });
    };
    std::vector<std::future<void>> workers;
    workers.push_back(run([&](int i) { (void)s->upsert_job("job" + std::to_string(i % 3), "*", "i", "Alpha"); }));
    workers.push_back(run([&](int i) { s->record_run("run" + std::to_string(i), true, "ok"); }));
    workers.push_back(run([&](int i) { (void)s->add_task("t" + std::to_string(i), 60, "Alpha"); }));
    workers.push_back(run([&](int) {
        (void)s->remove_job("job0");
        s->with_data([&](SchedulerData&) { (void)s->list_runs(); });
        (void)s->list_jobs();
    }));
    for (auto& w : workers) {
        if (w.wait_for(60s) != std::future_status::ready) {
            std::fprintf(stderr, "scheduler operations deadlocked\n");
            std::_Exit(1);  // the stuck threads cannot be joined
        }
    }
    ASSERT_TRUE(s->save());
    EXPECT_EQ(saved_data(), s->with_data([](SchedulerData& d) { return d; }));
    EXPECT_EQ(saved_runs(), s->list_runs());
    EXPECT_EQ(s->list_runs().size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(s->with_data([](SchedulerData& d) { return d.scheduled_tasks.size(); }),
              static_cast<std::size_t>(kRounds));
}

// Our own save, read back by a thread that looks at the log while it is written, is not taken
// for another process's: each run stays in the log once.
TEST_F(SchedulerTest, RunsRecordedWhileOthersReadTheLogAreListedOnce) {
    auto s = Scheduler::load();
    constexpr int kRuns = 60;
    std::atomic<bool> done{false};
    std::vector<std::future<void>> readers;
    for (int r = 0; r < 3; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            while (!done) (void)s->list_runs();
        }));
    }
    for (int i = 0; i < kRuns; ++i) s->record_run("run" + std::to_string(i), true, "ok");
    done = true;
    for (auto& r : readers) r.get();
    std::vector<std::string> names;
    for (const auto& run : s->list_runs()) names.push_back(run.job_name);
    std::vector<std::string> expected;
    for (int i = 0; i < kRuns; ++i) expected.push_back("run" + std::to_string(i));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(saved_runs(), s->list_runs());
}

// The daemon and a command-line run change the jobs at the same time: every upsert of either
// process stays in the file.
TEST_F(SchedulerTest, UpsertsFromTwoProcessesKeepEveryJob) {
    constexpr int kProcesses = 2, kEach = 100;
    auto name = [](int p, int i) { return "p" + std::to_string(p) + "-" + std::to_string(i); };
    testing::ChildProcesses children(kProcesses, [&](int p) {
        auto s = Scheduler::load();  // each loads before the other has saved anything
        bool ok = true;
        for (int i = 0; i < kEach; ++i) ok = s->upsert_job(name(p, i), "* * * * *", "i", "Alpha").has_value() && ok;
        return ok;
    });
    ASSERT_TRUE(children.wait()) << "a child failed an upsert";

    std::set<std::string> kept;
    for (const auto& job : saved_data().cron_jobs) kept.insert(job.name);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_TRUE(kept.contains(name(0, 0)) && kept.contains(name(1, kEach - 1)));
    EXPECT_EQ(Scheduler::load()->list_jobs().size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Two schedulers over one home stand for two processes. Each change and each read takes in
// what the other saved, and a change that is not saved yet (the loop marks jobs and takes
// tasks under with_data, then saves) is laid over it instead of being lost.
TEST_F(SchedulerTest, EachProcessReadsInWhatTheOtherSaved) {
    auto daemon = Scheduler::load();
    auto console = Scheduler::load();
    ASSERT_TRUE(daemon->add_task("due", 0, "Alpha"));
    ASSERT_TRUE(daemon->upsert_job("daily", "0 9 * * *", "report", "Alpha"));
    ASSERT_TRUE(console->upsert_job("hourly", "0 * * * *", "check", "Beta"));
    auto names = [](const std::vector<CronJob>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.name);
        return out;
    };
    EXPECT_EQ(names(saved_data().cron_jobs), (std::vector<std::string>{"daily", "hourly"}));
    EXPECT_EQ(names(daemon->list_jobs()), (std::vector<std::string>{"daily", "hourly"}));

    // The loop's tick: mark "daily", take the due task; the console adds a task before the
    // daemon saves.
    daemon->with_data([](SchedulerData& d) {
        d.cron_jobs.at(0).last_run = 42;
        d.scheduled_tasks.clear();
    });
    ASSERT_TRUE(console->add_task("later", 600, "Alpha"));
    ASSERT_TRUE(daemon->save());
    auto data = saved_data();
    ASSERT_EQ(names(data.cron_jobs), (std::vector<std::string>{"daily", "hourly"}));
    EXPECT_EQ(data.cron_jobs[0].last_run, 42u);
    ASSERT_EQ(data.scheduled_tasks.size(), 1u);
    EXPECT_EQ(data.scheduled_tasks[0].instruction, "later");
    EXPECT_EQ(console->with_data([](SchedulerData& d) { return d; }), data);

    console->record_run("hourly", true, "ok");
    daemon->record_run("daily", false, "boom");
    std::vector<std::string> runs;
    for (const auto& r : saved_runs()) runs.push_back(r.job_name);
    EXPECT_EQ(runs, (std::vector<std::string>{"hourly", "daily"}));
    EXPECT_EQ(console->list_runs(), saved_runs());

    auto removed = console->remove_job("daily");
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(names(daemon->list_jobs()), (std::vector<std::string>{"hourly"}));
}

}  // namespace
}  // namespace tarvenix::scheduler
