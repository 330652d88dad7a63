/*
 * Drives single ticks and whole loops of the scheduler against a temporary home and a local HTTP
 * server that plays this process's chat route. A test puts jobs or tasks into the scheduler's
 * memory, saves them where the file matters, runs ticks at times it chooses, then compares the
 * requests received, the run records, the log and scheduler.json. Route handlers also look at, or
 * change, the saved state while a trigger is still waiting for its answer, which is how the order
 * "take out of the file, then trigger" is checked.
 */
#include "scheduler/scheduler_loop.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "config/config.h"
#include "fakes/fake_http_server.h"
#include "net/own_chat.h"
#include "scheduler/printers.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_env.h"
#include "support/utc_time.h"

namespace tarvenix::scheduler {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::utc;

// The buffer starts as long as the input, which is enough because four base64 characters give at
// most three bytes. Passing no end pointer makes libsodium refuse text that it cannot decode to
// its end. The marker returned then holds no colon, so basic_password turns it into no password.
std::string decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return "<not base64>";
    }
    out.resize(length);
    return out;
}

// The password of a Basic Authorization header, whatever the user name.
std::optional<std::string> basic_password(const RecordedRequest& request) {
    auto header = request.header("authorization");
    if (!header || !header->starts_with("Basic ")) return std::nullopt;
    auto pair = decode_base64(std::string_view(*header).substr(6));
    // The first colon ends the user name, and later ones belong to the password: "u:pa:ss word"
    // gives "pa:ss word". Searching from the end would cut such a password short.
    auto colon = pair.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return pair.substr(colon + 1);
}

// Starts from the defaults, so a call also resets whatever an earlier call in the same test had
// set. ASSERT_TRUE returns from this helper alone: a failed save marks the test as failed, but the
// caller still goes on.
void save_global_config(std::optional<std::string> web_password, std::optional<std::uint16_t> gateway_port) {
    auto config = config::Config::default_config();
    config.web_password = std::move(web_password);
    config.gateway_port = gateway_port;
    ASSERT_TRUE(config::save_config(config));
}

// A home with its data folder, a scheduler over it and a fake of this process's chat route.
class SchedulerLoopTest : public testing::TempHomeTest {
protected:
    // The data folder has to exist before a test saves. A fatal failure here makes GoogleTest skip
    // the test body, so tests may rely on scheduler_ being set. The default reply is a success;
    // tests that need another answer register the same route again.
    void SetUp() override {
        ASSERT_TRUE(fs::create_dirs(temp_.home() / "data"));
        scheduler_ = Scheduler::load();
        server_.on("POST", "/api/chat", Reply::json(R"({"status":"Message sent to agent"})"));
        own_web_.set(static_cast<std::uint16_t>(server_.port()));
    }

    // Changes the memory alone; a test that reads the file beforehand calls save() itself. The
    // instruction is numbered by the list's length before the append, so the first job carries
    // "run 0" and the second "run 1", and requests can be matched to jobs by message.
    void add_job(std::string name, std::string expression, std::optional<std::uint64_t> last_run = std::nullopt,
                 std::optional<std::string> agent = "Alpha") {
        scheduler_->with_data([&](SchedulerData& d) {
            d.cron_jobs.push_back({.name = std::move(name),
                                   .expression = std::move(expression),
                                   .instruction = "run " + std::to_string(d.cron_jobs.size()),
                                   .last_run = last_run,
                                   .agent = std::move(agent)});
        });
    }
    // Takes an absolute time in seconds and a fixed id, so a test can place a task exactly on,
    // before or after a tick. The id is copied rather than moved because the instruction is built
    // from it right after.
    void add_task(std::string id, std::uint64_t execute_at, std::optional<std::string> agent = "Alpha") {
        scheduler_->with_data([&](SchedulerData& d) {
            d.scheduled_tasks.push_back(
                {.id = id, .instruction = "task " + id, .execute_at = execute_at, .agent = std::move(agent)});
        });
    }
    // Reads the file itself instead of asking the scheduler, so it shows what another process
    // would find at this moment, even in the middle of a tick.
    SchedulerData saved_data() const {
        return read_scheduler_data(fs::read_file(scheduler_->data_path()).value()).value();
    }
    // The JSON bodies the fake received, in order.
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server_.requests()) out.push_back(nlohmann::json::parse(r.body));
        return out;
    }

    FakeHttpServer server_;
    net::OwnWebPort own_web_;  // the fake stands in for this process's web server
    std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerLoopTest, TriggerPostsTheInstructionToThisProcesssChatRoute) {
    // The file names another port; the trigger goes where this process's server listens.
    FakeHttpServer decoy;
    decoy.otherwise([](const RecordedRequest&) { return Reply::json("{}"); });
    save_global_config("pa:ss word", static_cast<std::uint16_t>(decoy.port()));

    // The quotation marks check that the message is escaped in the JSON body; parsing the body
    // below must give back the same text. The saved password holds a colon and a space for a like
    // reason: both must survive the Authorization header.
    auto answer = trigger_agent(own_web_, "Summarise \"today\"", "Beta");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Agent triggered successfully");
    EXPECT_EQ(decoy.request_count(), 0u);
    ASSERT_EQ(server_.request_count(), 1u);
    auto request = server_.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Compares the whole object, so an additional key would fail the test just as a missing one
    // would.
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{{"message", "Summarise \"today\""}, {"agent", "Beta"}}));  // no session_id
    EXPECT_EQ(basic_password(request), "pa:ss word");

    // The configuration is read at every call: without a password no credentials go.
    save_global_config(std::nullopt, std::nullopt);
    ASSERT_TRUE(trigger_agent(own_web_, "x", "Alpha"));
    EXPECT_FALSE(server_.last_request().header("authorization"));
    save_global_config("", std::nullopt);
    ASSERT_TRUE(trigger_agent(own_web_, "x", "Alpha"));
    EXPECT_FALSE(server_.last_request().header("authorization"));
}

TEST_F(SchedulerLoopTest, TriggerSucceedsOnlyForStatusesFrom200To299) {
    struct Case {
        int status;
        std::optional<std::string_view> failure;  // none: success
    };
    // 299 and 300 stand on both sides of the upper border of success. 599 has no standard reason
    // phrase, so its row pins the text that takes the phrase's place.
    for (const auto& [status, failure] : std::initializer_list<Case>{
             {200, std::nullopt},
             {202, std::nullopt},
             {299, std::nullopt},
             {300, "Failed to trigger agent: status 300 Multiple Choices"},
             {401, "Failed to trigger agent: status 401 Unauthorized"},
             {404, "Failed to trigger agent: status 404 Not Found"},
             {500, "Failed to trigger agent: status 500 Internal Server Error"},
             {599, "Failed to trigger agent: status 599 <unknown status code>"},
         }) {
        server_.on("POST", "/api/chat", Reply::json("{}", status));
        auto answer = trigger_agent(own_web_, "x", "Alpha");
        if (failure) {
            ASSERT_FALSE(answer) << status;
            EXPECT_EQ(answer.error().message(), *failure);
        } else {
            ASSERT_TRUE(answer) << status << ": " << answer.error().message();
            EXPECT_EQ(*answer, "Agent triggered successfully");
        }
    }
}

TEST_F(SchedulerLoopTest, TriggerFailsClearlyWithoutAServerOfThisProcess) {
    // Port 0 means that no server of this process listens. The request count below shows that the
    // trigger then fails without sending anything to the port used before.
    own_web_.set(0);
    auto answer = trigger_agent(own_web_, "x", "Alpha");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "The web server is not running in this process");
    EXPECT_EQ(server_.request_count(), 0u);
}

// Waits out the real ten seconds once: a server that sends its head and then nothing.
// The loop's triggers give up after ten seconds; here a shorter time-out shows how.
TEST_F(SchedulerLoopTest, TriggerGivesUpAtItsTimeOut) {
    static_assert(kTriggerTimeout == std::chrono::seconds(10));
    // A password is configured so that the last check has something to look for: the error text is
    // shown and logged, and must not carry the credentials.
    save_global_config("hunter2", std::nullopt);
    Reply silent = Reply::json("");
    silent.pieces = std::vector<std::string>{};
    silent.keep_open = true;
    server_.on("POST", "/api/chat", silent);
    auto answer = trigger_agent(own_web_, "x", "Alpha", std::chrono::milliseconds(300));
    ASSERT_FALSE(answer);
    // curl names the time it measured, which has come out a millisecond short of the limit.
    std::smatch given;
    // The match results point into the searched string, so the text needs a named variable that
    // outlives them; a temporary would not even compile here.
    const std::string text = answer.error().message();
    ASSERT_TRUE(std::regex_search(text, given, std::regex("timed out after ([0-9]+) milliseconds"))) << text;
    // The lower bound leaves 50 ms of slack below the 300 ms asked for. The upper bound shows that
    // the limit passed in was used and not the default of ten seconds.
    EXPECT_GE(std::stoi(given[1]), 250) << text;
    EXPECT_LT(std::stoi(given[1]), 10000) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST_F(SchedulerLoopTest, ADueTaskFiresOnceAndLeavesTheFileBeforeItsTrigger) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    // The three tasks surround the tick's time: an hour overdue, one second too early, and due at
    // exactly this second, which already counts as due. The first has no agent and must go out as
    // "Alpha".
    add_task("past", now - 3600, std::nullopt);
    add_task("later", now + 1, "Beta");
    add_task("now", now, "Gamma");
    ASSERT_TRUE(scheduler_->save());

    // What the file lists while each trigger is under way.
    std::mutex mutex;
    std::vector<std::vector<std::string>> listed;  // guarded by mutex
    // Runs while the tick waits for the answer, so it sees the file as it stands during the
    // trigger. The ids are collected before the mutex is taken, which keeps the file read out of
    // the guarded part.
    server_.on("POST", "/api/chat", [&](const RecordedRequest&) {
        std::vector<std::string> ids;
        for (const auto& task : saved_data().scheduled_tasks) ids.push_back(task.id);
        std::lock_guard lock(mutex);
        listed.push_back(ids);
        return Reply::json("{}");
    });

    testing::LogCapture logs;
    run_tick(*scheduler_, own_web_, now);
    // A second tick at the same time must find nothing left to do; the two bodies below are the
    // sum of both ticks.
    run_tick(*scheduler_, own_web_, now);
    EXPECT_EQ(bodies(), (std::vector<nlohmann::json>{{{"message", "task past"}, {"agent", "Alpha"}},
                                                     {{"message", "task now"}, {"agent", "Gamma"}}}));
    // Both triggers see just "later": the due tasks leave the file together before the first one
    // is sent. Had they been taken one by one, the first list would still hold "now".
    EXPECT_EQ(listed, (std::vector<std::vector<std::string>>{{"later"}, {"later"}}));
    EXPECT_EQ(saved_data().scheduled_tasks.size(), 1u);
    auto runs = scheduler_->list_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].job_name, "schedule-past");
    EXPECT_EQ(runs[1].job_name, "schedule-now");
    for (const auto& run : runs) {
        EXPECT_TRUE(run.success);
        EXPECT_EQ(run.output, "Agent triggered successfully");
    }
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Executing scheduled task ID: past"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Executing scheduled task ID: now"));

    run_tick(*scheduler_, own_web_, now + 1);
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_TRUE(saved_data().scheduled_tasks.empty());
}

// The daemon's loop pauses a second of the clock before each tick, and the tick and its run
// record take their time from that clock.
TEST_F(SchedulerLoopTest, TheDaemonsLoopTicksOncePerSecondOfTheClock) {
    testing::TestEnv env;
    const auto start = utc(2024, 5, 1, 12, 0, 30);
    env.hold_clock(os::Clock::from_time_t(static_cast<std::time_t>(start)));
    add_task("soon", start + 1);
    ASSERT_TRUE(scheduler_->save());

    auto loop = std::async(std::launch::async, [&] { run_ticks(*scheduler_, own_web_, default_loop_options(), 2); });
    // The clock may be moved only once the loop is asleep. Moving it earlier would let the loop
    // begin its pause after the step and wait for a second that no one adds.
    ASSERT_TRUE(env.wait_for_sleepers(1));
    EXPECT_EQ(server_.request_count(), 0u) << "a tick before the first pause";
    env.advance(std::chrono::seconds(1));
    // The request proves that the first pause is over, so the sleeper awaited next is the second
    // pause and not the first one counted again. The task is due at start + 1, the time of the
    // first tick; the second tick finds nothing.
    ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(env.wait_for_sleepers(1));  // the second pause
    env.advance(std::chrono::seconds(1));
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_EQ(bodies(), (std::vector<nlohmann::json>{{{"message", "task soon"}, {"agent", "Alpha"}}}));
    auto runs = scheduler_->list_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].timestamp, start + 1);
}

TEST_F(SchedulerLoopTest, AJobFiresUnlessItFiredInTheLastMinute) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    struct Case {
        std::optional<std::uint64_t> last_run;
        bool fires;
    };
    // The border lies at sixty seconds: 59 seconds after the last run the job is held back, at 60
    // it fires again. A last run later than the tick's time does not count as recent, or a clock
    // set back by an hour would silence the job for that hour.
    for (const auto& [last_run, fires] : std::initializer_list<Case>{
             {std::nullopt, true},
             {now, false},
             {now - 59, false},
             {now - 60, true},
             {0, true},
             {now + 3600, true},  // the clock was set back
         }) {
        scheduler_->with_data([](SchedulerData& d) { d.cron_jobs.clear(); });
        add_job("job", "* * * * *", last_run);
        // The server counts requests over all rounds, so each round compares the growth and not
        // the total.
        const auto before = server_.request_count();
        run_tick(*scheduler_, own_web_, now);
        EXPECT_EQ(server_.request_count() - before, fires ? 1u : 0u) << last_run.value_or(-1);
        // A job that fired carries the tick's time; one that was held back keeps its old mark,
        // since moving it would push its next run further away.
        EXPECT_EQ(scheduler_->list_jobs().at(0).last_run, fires ? std::optional(now) : last_run);
    }
}

TEST_F(SchedulerLoopTest, JobsFireOncePerMatchingMinuteOverASimulatedHour) {
    const auto start = utc(2024, 5, 1, 12, 0, 0);  // a Wednesday
    // Within this hour the first three jobs match 60, 4 and 1 times; 3 in the last field is
    // Wednesday. The fourth belongs to 13:05 and the fifth to 2 May, a day later, so neither may
    // fire.
    add_job("every minute", "* * * * *");
    add_job("quarter", "*/15 * * * *", std::nullopt, std::nullopt);
    add_job("at five past", "5 12 * * 3", std::nullopt, "Beta");
    add_job("other hour", "5 13 * * *");
    add_job("other day", "* * 2 5 *");
    ASSERT_TRUE(scheduler_->save());

    // Starts one second early because the loop pauses before each tick: the first pause moves the
    // clock to 12:00:00, and 3600 ticks end at 12:59:59.
    std::atomic<std::uint64_t> clock{start - 1};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> fired;  // guarded by mutex: message, time
    server_.on("POST", "/api/chat", [&](const RecordedRequest& r) {
        auto message = nlohmann::json::parse(r.body).at("message").get<std::string>();
        // last_run is on disk before the trigger.
        for (const auto& job : saved_data().cron_jobs) {
            // A job triggered before its mark was saved gets a 409 and is left out of the fired
            // list, so it fails both the minute lists and the check that all runs succeeded.
            if (job.instruction == message && job.last_run != clock.load()) return Reply::json("{}", 409);
        }
        std::lock_guard lock(mutex);
        fired.emplace_back(message, clock.load());
        return Reply::json("{}");
    });

    testing::LogCapture logs;
    LoopOptions options{.now = [&] { return clock.load(); }, .sleep = [&] { clock.fetch_add(1); }};
    run_ticks(*scheduler_, own_web_, options, 3600);  // 12:00:00 to 12:59:59

    std::map<std::string, std::vector<std::uint64_t>> minutes;
    for (const auto& [message, time] : fired) {
        EXPECT_EQ(time % 60, 0u) << message << " fired late in its minute";
        // Turns the time into the minute of the hour: 12:15:00 is 900 seconds after the start, and
        // 900 / 60 = 15.
        minutes[message].push_back((time - start) / 60);
    }
    std::vector<std::uint64_t> every(60);
    for (std::uint64_t m = 0; m < 60; ++m) every[m] = m;
    EXPECT_EQ(minutes["run 0"], every);
    EXPECT_EQ(minutes["run 1"], (std::vector<std::uint64_t>{0, 15, 30, 45}));
    EXPECT_EQ(minutes["run 2"], (std::vector<std::uint64_t>{5}));
    EXPECT_FALSE(minutes.contains("run 3"));
    EXPECT_FALSE(minutes.contains("run 4"));
    // Two jobs of one minute go in list order; none means "Alpha".
    auto sent = bodies();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], (nlohmann::json{{"message", "run 0"}, {"agent", "Alpha"}}));
    EXPECT_EQ(sent[1], (nlohmann::json{{"message", "run 1"}, {"agent", "Alpha"}}));

    auto runs = scheduler_->list_runs();
    // 60 + 4 + 1 runs, one record per firing. That stays below the hundred runs the log keeps, so
    // none has been dropped.
    EXPECT_EQ(runs.size(), 65u);
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const RunLog& r) { return r.success; }));
    auto records = logs.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "Scheduler loop started."; }),
              1);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "Executing cron job: quarter"; }),
              4);
    // The quarter-hour job last fired at 12:45:00, and the ticks after that left its mark alone.
    EXPECT_EQ(saved_data().cron_jobs.at(1).last_run, start + 45 * 60);
}

TEST_F(SchedulerLoopTest, AFailedTriggerIsRecordedAndTheLoopGoesOn) {
    const auto now = utc(2024, 5, 1, 12, 0, 0);
    add_task("t1", now);
    add_job("hourly", "0 * * * *");
    add_job("daily", "0 12 * * *");
    // The replies are used in the order of the triggers: the task and the hourly job fail, the
    // daily job succeeds. The due task goes before the cron jobs, and the jobs follow in list
    // order.
    server_.on_sequence("POST", "/api/chat", {Reply::json("{}", 500), Reply::json("{}", 500), Reply::json("{}")});

    // The clock stands still over both ticks, so the second tick repeats the same second. Three
    // requests in total show that neither the failed task nor a failed job is sent again.
    LoopOptions options{.now = [&] { return now; }, .sleep = [] {}};
    run_ticks(*scheduler_, own_web_, options, 2);
    EXPECT_EQ(server_.request_count(), 3u);
    auto runs = scheduler_->list_runs();
    ASSERT_EQ(runs.size(), 3u);
    // The record's own timestamp is put into the expected value, which leaves the time out of the
    // comparison.
    EXPECT_EQ(runs[0], (RunLog{"schedule-t1", runs[0].timestamp, false,
                               "Failed to trigger agent: status 500 Internal Server Error"}));
    EXPECT_EQ(runs[1], (RunLog{"hourly", runs[1].timestamp, false,
                               "Failed to trigger agent: status 500 Internal Server Error"}));
    EXPECT_EQ(runs[2], (RunLog{"daily", runs[2].timestamp, true, "Agent triggered successfully"}));
    // The failed task is not retried; the failed job waits for its next minute.
    auto data = saved_data();
    EXPECT_TRUE(data.scheduled_tasks.empty());
    EXPECT_EQ(data.cron_jobs.at(0).last_run, now);

    // With no server of this process every trigger fails the same way and the loop goes on.
    own_web_.set(0);
    add_task("t2", now);
    // At 13:00 "0 * * * *" matches and "0 12 * * *" does not, so this tick adds two runs, the task
    // and the hourly job.
    LoopOptions next_hour{.now = [&] { return now + 3600; }, .sleep = [] {}};
    run_ticks(*scheduler_, own_web_, next_hour, 1);
    runs = scheduler_->list_runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[3].job_name, "schedule-t2");
    EXPECT_EQ(runs[4].job_name, "hourly");
    for (const auto& run : {runs[3], runs[4]}) {
        EXPECT_FALSE(run.success);
        EXPECT_EQ(run.output, "The web server is not running in this process");
    }
    EXPECT_EQ(saved_data().cron_jobs.at(0).last_run, now + 3600);
}

// A task whose trigger was refused for now, or found no server yet, is not gone: it is due
// again a minute later and runs then; one the route refused for good is gone, as before.
TEST_F(SchedulerLoopTest, ATaskWhoseTriggerFailedForAPassingReasonRunsLater) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    struct Case {
        const char* what;
        std::optional<int> status;  // none: no server of this process listens
        bool kept;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"429", 429, true},
             {"503", 503, true},
             {"408", 408, true},
             {"no server yet", std::nullopt, true},
             {"400", 400, false},
             {"500", 500, false},
         }) {
        SCOPED_TRACE(c.what);
        scheduler_->with_data([](SchedulerData& d) { d = {}; });
        // Overdue by five seconds, so that the new due time can be told apart: it counts from the
        // failed tick, not from the old due time.
        add_task("t1", now - 5);
        ASSERT_TRUE(scheduler_->save());
        // The first reply refuses the trigger and the second accepts the retry. Without a server
        // the first trigger never arrives, so the retry takes the first reply, which is then a
        // 200.
        server_.on_sequence("POST", "/api/chat", {Reply::json("{}", c.status.value_or(200)), Reply::json("{}")});
        if (!c.status) own_web_.set(0);
        run_tick(*scheduler_, own_web_, now);
        // Puts the port back for the retry and for the rows that follow.
        own_web_.set(static_cast<std::uint16_t>(server_.port()));

        auto runs = scheduler_->list_runs();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().job_name, "schedule-t1");
        EXPECT_FALSE(runs.back().success);
        auto listed = saved_data().scheduled_tasks;
        if (!c.kept) {
            EXPECT_TRUE(listed.empty());
            continue;
        }
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, "t1");
        EXPECT_EQ(listed[0].instruction, "task t1");
        EXPECT_EQ(listed[0].agent, "Alpha");
        EXPECT_EQ(listed[0].execute_at, now + kTriggerRetrySeconds);
        const auto sent = server_.request_count();
        // One second before the new due time nothing may be sent; at that exact second the task
        // runs and leaves the file.
        run_tick(*scheduler_, own_web_, now + kTriggerRetrySeconds - 1);
        EXPECT_EQ(server_.request_count(), sent);
        run_tick(*scheduler_, own_web_, now + kTriggerRetrySeconds);
        EXPECT_EQ(server_.request_count(), sent + 1);
        EXPECT_TRUE(scheduler_->list_runs().back().success);
        EXPECT_TRUE(saved_data().scheduled_tasks.empty());
    }
}

// The file cannot be written when the task goes back: it is held and written by the next save.
TEST_F(SchedulerLoopTest, ATaskToRetryWaitsInMemoryWhileTheFileCannotBeWritten) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    add_task("t1", now);
    ASSERT_TRUE(scheduler_->save());
    const auto data = temp_.home() / "data";
    // The folder disappears during the trigger, after the task was already taken out of the file.
    // Putting the task back is therefore the step whose save fails.
    server_.on("POST", "/api/chat", [&](const RecordedRequest&) {
        std::filesystem::rename(data, temp_.home() / "data-away");
        return Reply::json("{}", 429);
    });
    {
        testing::LogCapture logs;
        run_tick(*scheduler_, own_web_, now);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "Task t1 waits in memory for the next save: ")) << logs.text();
    }
    auto held = scheduler_->with_data([](SchedulerData& d) { return d; });
    ASSERT_EQ(held.scheduled_tasks.size(), 1u);
    EXPECT_EQ(held.scheduled_tasks[0].execute_at, now + kTriggerRetrySeconds);

    std::filesystem::rename(temp_.home() / "data-away", data);
    // The reply is replaced before the retry, since the old handler would rename the folder a
    // second time and refuse again. The save then brings the held task back into a file that no
    // longer lists it.
    server_.on("POST", "/api/chat", Reply::json("{}"));
    ASSERT_TRUE(scheduler_->save());
    EXPECT_EQ(saved_data().scheduled_tasks.size(), 1u);
    run_tick(*scheduler_, own_web_, now + kTriggerRetrySeconds);
    EXPECT_EQ(server_.request_count(), 2u);
    EXPECT_TRUE(saved_data().scheduled_tasks.empty());
}

// The daemon and another process of the home tick at once: whatever the other one took out of
// scheduler.json, or fired, while this tick waited for the file's lock is not triggered here.
TEST_F(SchedulerLoopTest, WhatAnotherProcessTookWhileTheTickWaitedIsNotTriggeredAgain) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    struct Case {
        const char* what;
        std::function<void()> add;
        std::function<void(SchedulerData&)> other_takes;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"a due task", [&] { add_task("t1", now); }, [](SchedulerData& d) { d.scheduled_tasks.clear(); }},
             {"a cron run", [&] { add_job("job", "* * * * *"); },
              [&](SchedulerData& d) { d.cron_jobs.at(0).last_run = now; }},
         }) {
        SCOPED_TRACE(c.what);
        scheduler_->with_data([](SchedulerData& d) { d = {}; });
        c.add();
        ASSERT_TRUE(scheduler_->save());
        const auto before = server_.request_count();
        // Declared outside the block that holds the lock: the tick can finish only after the lock
        // is released at the block's end, so a join inside would wait for ever.
        std::thread tick;
        {
            auto held = fs::FileLock::acquire(scheduler_->data_path());
            ASSERT_TRUE(held) << held.error().message();
            tick = std::thread([&] { run_tick(*scheduler_, own_web_, now); });
            // The file may change only once the tick is waiting for the lock. Written earlier, the
            // change could be read before the tick chose what to run, and the test would not reach
            // the case it is about.
            EXPECT_TRUE(testing::wait_for_lock_waiter(fs::lock_path(scheduler_->data_path())));
            auto theirs = saved_data();
            c.other_takes(theirs);
            ASSERT_TRUE(fs::write_file_atomic(scheduler_->data_path(), write_scheduler_data(theirs)));
        }
        tick.join();
        EXPECT_EQ(server_.request_count(), before);
        // The tick's memory has taken in the other process's change, so a later save does not
        // bring the task back or clear the mark.
        EXPECT_EQ(saved_data(), scheduler_->with_data([](SchedulerData& d) { return d; }));
    }
}

// While scheduler.json cannot be written nothing is taken out of it, so nothing can run twice:
// the task and the job wait, and run once the file can be written again.
TEST_F(SchedulerLoopTest, NothingRunsWhileItCannotBeTakenOutOfTheFile) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    add_task("t1", now);
    add_job("job", "* * * * *");
    ASSERT_TRUE(scheduler_->save());
    const auto data = temp_.home() / "data";
    // Moving the whole folder away makes taking work out of the file fail. Tasks and cron jobs are
    // taken in separate steps, hence the two warnings below.
    std::filesystem::rename(data, temp_.home() / "data-away");
    {
        testing::LogCapture logs;
        run_tick(*scheduler_, own_web_, now);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "Due tasks wait for a later tick: ")) << logs.text();
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "Cron jobs wait for a later tick: ")) << logs.text();
    }
    EXPECT_EQ(server_.request_count(), 0u);
    auto held = scheduler_->with_data([](SchedulerData& d) { return d; });
    EXPECT_EQ(held.scheduled_tasks.size(), 1u);
    // The job's mark must stay unset in memory too; otherwise the job would count as run and miss
    // its minute.
    EXPECT_EQ(held.cron_jobs.at(0).last_run, std::nullopt);

    std::filesystem::rename(temp_.home() / "data-away", data);
    run_tick(*scheduler_, own_web_, now + 1);
    // One tick after the folder returns runs both, task first; this second tick must add nothing
    // to the two bodies.
    run_tick(*scheduler_, own_web_, now + 2);
    EXPECT_EQ(bodies(), (std::vector<nlohmann::json>{{{"message", "task t1"}, {"agent", "Alpha"}},
                                                     {{"message", "run 0"}, {"agent", "Alpha"}}}));
    EXPECT_TRUE(saved_data().scheduled_tasks.empty());
}

// A job added while a tick's triggers run is not fired for that tick's minute, which had
// passed when it was added; the next tick judges it by its own time.
TEST_F(SchedulerLoopTest, AJobAddedWhileATickRunsWaitsForTheNextTick) {
    const auto now = utc(2024, 5, 1, 12, 0, 30);
    add_task("slow", now);
    server_.on("POST", "/api/chat", [&](const RecordedRequest& r) {
        if (nlohmann::json::parse(r.body).at("message") == "task slow") {
            // Called while the tick still waits for its answer. This works only because the tick
            // does not hold the scheduler's lock during a trigger; holding it would block this
            // call, and with it the reply, until the trigger timed out.
            EXPECT_TRUE(scheduler_->upsert_job("late", "* * * * *", "late job", "Alpha"));
        }
        return Reply::json("{}");
    });
    run_tick(*scheduler_, own_web_, now);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(scheduler_->list_jobs().at(0).last_run, std::nullopt);
    run_tick(*scheduler_, own_web_, now + 60);
    EXPECT_EQ(bodies().back(), (nlohmann::json{{"message", "late job"}, {"agent", "Alpha"}}));
}

}  // namespace
}  // namespace tarvenix::scheduler
