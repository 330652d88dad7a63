#include "heartbeat/heartbeat_scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "config/paths.h"
#include "db/db_fixture.h"
#include "heartbeat/heartbeat_kit.h"
#include "heartbeat/lock.h"
#include "support/log_capture.h"

namespace tarvenix::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarvenix::testing::FakeLlmProvider;
using tarvenix::testing::LogCapture;
using testing::kThursdayMorning;

class HeartbeatSchedulerTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        clock_->now = testing::at(kThursdayMorning);
        auto global = config::load_config();
        global.heartbeat.enabled = true;
        global.heartbeat.jitter_seconds = 0;
        ASSERT_TRUE(config::save_config(global));
    }

    void agent(std::string_view name, void (*tweak)(config::HeartbeatConfig&)) {
        auto own = config::load_config();
        tweak(own.heartbeat);
        ASSERT_TRUE(config::save_agent_config(name, own));
    }
    std::shared_ptr<HeartbeatScheduler> scheduler() {
        return HeartbeatScheduler::create(scheduler::Scheduler::load(), options_);
    }

    // The recorded runs by agent.
    std::map<std::string, int> ran() {
        std::map<std::string, int> runs;
        auto rows = db::list_heartbeat_history(100).value();
        for (const auto& row : rows) ++runs[row.agent_name];
        return runs;
    }
    std::size_t run_count() {
        std::size_t n = 0;
        for (const auto& [_, count] : ran()) n += static_cast<std::size_t>(count);
        return n;
    }

    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::shared_ptr<FakeLlmProvider> model_ = std::make_shared<FakeLlmProvider>();
    HeartbeatOptions options_ = testing::options_on(clock_, model_);
    testing::TimeZone tz_{"IST-5:30"};
};

TEST_F(HeartbeatSchedulerTest, ATickRunsEachAgentThatIsDueAndAllowed) {
    agent("Off", [](config::HeartbeatConfig& h) { h.enabled = false; });
    agent("Bare", [](config::HeartbeatConfig& h) { h.interval = "30"; });
    agent("Night", [](config::HeartbeatConfig& h) {
        h.active_hours_start = "22:00";
        h.active_hours_end = "06:00";
    });
    agent("Zulu", [](config::HeartbeatConfig& h) { h.interval = "every 10 min"; });
    LogCapture logs;
    auto hb = scheduler();

    hb->tick();
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"Alpha", 1}, {"Zulu", 1}}));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Agent Bare has invalid heartbeat interval: 30"));
    EXPECT_EQ(hb->memory().last_runs.get("Alpha"), kThursdayMorning);

    clock_->advance(599s);
    hb->tick();
    EXPECT_EQ(run_count(), 2u) << "nobody is due yet";
    clock_->advance(1s);
    hb->tick();
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"Alpha", 1}, {"Zulu", 2}}));
    clock_->advance(1200s);
    hb->tick();
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"Alpha", 2}, {"Zulu", 3}}));

    std::size_t warnings = 0;
    for (const auto& r : logs.records()) warnings += r.message == "Agent Bare has invalid heartbeat interval: 30";
    EXPECT_EQ(warnings, 4u) << "once per tick while the setting stays invalid";
}

// A folder's name is one path component already; the API's naming rule is for names that
// come from outside, and the schedule runs every agent folder.
TEST_F(HeartbeatSchedulerTest, AgentFoldersTheNamingRuleRefusesStillRun) {
    for (const char* name : {"my.agent", "with space", "a+b"}) {
        stdfs::create_directories(config::persona_dir() / name);
    }
    LogCapture logs;
    scheduler()->tick();
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"Alpha", 1}, {"a+b", 1}, {"my.agent", 1}, {"with space", 1}}));
    EXPECT_FALSE(
        logs.contains(spdlog::level::err, "Heartbeat failed for agent my.agent: Invalid characters in agent name"))
        << logs.text();
    EXPECT_FALSE(stdfs::exists(heartbeat_lock_path("my.agent"))) << "released";
}

TEST_F(HeartbeatSchedulerTest, FailedRunsBackOffAndASuccessEndsTheBackoff) {
    model_->then_error(models::LlmError::network("down")).then_error(models::LlmError::network("down"));
    auto hb = scheduler();
    const auto t = kThursdayMorning;
    struct Step {
        std::int64_t at;
        std::size_t runs;
    };
    // Runs at t (fails), t+1800+30 (fails), t+1830+1800+60 (succeeds), then every 1800 s.
    for (auto [at, runs] : std::initializer_list<Step>{{t, 1},
                                                       {t + 1800, 1},
                                                       {t + 1829, 1},
                                                       {t + 1830, 2},
                                                       {t + 1830 + 1859, 2},
                                                       {t + 1830 + 1860, 3},
                                                       {t + 1830 + 1860 + 1800, 4}}) {
        clock_->now = testing::at(at);
        hb->tick();
        EXPECT_EQ(run_count(), runs) << "at t+" << at - t;
    }
    EXPECT_EQ(hb->memory().failure_counts.get("Alpha"), 0u);
}

TEST_F(HeartbeatSchedulerTest, ForcedRunsLeaveTheScheduleAlone) {
    model_->then_error(models::LlmError::network("down")).then_error(models::LlmError::network("down"));
    auto hb = scheduler();
    ASSERT_TRUE(run_heartbeat_now("Alpha", options_));
    ASSERT_TRUE(run_heartbeat_now("Alpha", options_));
    hb->tick();
    EXPECT_EQ(run_count(), 3u) << "the scheduled run is neither delayed nor counted as done";
    EXPECT_EQ(hb->memory().failure_counts.get("Alpha"), 0u);
}

TEST_F(HeartbeatSchedulerTest, TheLoopSleepsAPeriodBeforeEveryTickAndStartsOnce) {
    auto global = config::load_config();
    global.heartbeat.interval = "0m";
    ASSERT_TRUE(config::save_config(global));
    std::vector<std::string> order;
    std::weak_ptr<HeartbeatScheduler> self;
    options_.sleep = [&](std::chrono::milliseconds d) {
        order.push_back("sleep " + std::to_string(d.count()));
        if (auto hb = self.lock(); hb && order.size() > 2) hb->stop();
    };
    model_->on_call([&](const FakeLlmProvider::Prompt&) { order.push_back("run"); });
    LogCapture logs;
    auto hb = scheduler();
    self = hb;

    hb->run_on_this_thread();
    EXPECT_EQ(order, (std::vector<std::string>{"sleep 10000", "run", "sleep 10000", "run"}));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat scheduler loop started."));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat scheduler loop stopped."));

    std::vector<std::function<void()>> spawned;
    options_.spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); };
    auto again = scheduler();
    again->start();
    again->start();
    EXPECT_EQ(spawned.size(), 1u) << "a second start starts no second loop";
}

// The real pool: a tick starts the run and goes on; the ticks during the run are refused by
// the lock file, each with its line.
TEST_F(HeartbeatSchedulerTest, ATickDoesNotWaitForRunsAndALongRunRefusesTheNext) {
    options_.spawn = nullptr;
    options_.clock = [] { return std::chrono::system_clock::now(); };  // lock files age in real time
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    model_->on_call([&calls, released](const FakeLlmProvider::Prompt&) {
        ++calls;
        released.wait();
    });
    LogCapture logs;
    auto hb = scheduler();
    auto global = config::load_config();
    global.heartbeat.interval = "0m";
    global.heartbeat.active_hours_start = "x";  // always inside
    ASSERT_TRUE(config::save_config(global));

    hb->tick();
    for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(calls.load(), 1) << "the run did not start";
    const std::string refused = "Heartbeat failed for agent Alpha: Heartbeat skipped for agent Alpha: lock held.";
    hb->tick();
    hb->tick();
    for (int i = 0; i < 500; ++i) {
        std::size_t lines = 0;
        for (const auto& r : logs.records()) lines += r.level == spdlog::level::err && r.message == refused;
        if (lines == 2) break;
        std::this_thread::sleep_for(10ms);
    }
    std::size_t lines = 0;
    for (const auto& r : logs.records()) lines += r.level == spdlog::level::err && r.message == refused;
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(calls.load(), 1);

    release.set_value();
    for (int i = 0; i < 500 && ran().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"Alpha", 1}}));
    for (int i = 0; i < 500 && stdfs::exists(heartbeat_lock_path("Alpha")); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(stdfs::exists(heartbeat_lock_path("Alpha")));
}

}  // namespace
}  // namespace tarvenix::heartbeat
