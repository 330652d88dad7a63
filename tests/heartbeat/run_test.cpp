#include "heartbeat/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "config/agent_name.h"
#include "db/db_fixture.h"
#include "fakes/fake_http_server.h"
#include "heartbeat/context.h"
#include "heartbeat/heartbeat_kit.h"
#include "heartbeat/lock.h"
#include "support/log_capture.h"

namespace tarvenix::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::FakeLlmProvider;
using tarvenix::testing::LogCapture;
using tarvenix::testing::Reply;
using testing::kThursdayMorning;

class HeartbeatRunTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        clock_->now = testing::at(kThursdayMorning);
        clock_->steady = std::chrono::steady_clock::time_point(1h);
        chat_.on("POST", "/api/chat", Reply::json(R"({"status":"Message sent to agent"})"));
        own_web_.set(static_cast<std::uint16_t>(chat_.port()));
        options_.own_web_port = &own_web_;
        auto global = config::load_config();
        global.web_password = "s3cret";
        global.heartbeat.jitter_seconds = 0;
        ASSERT_TRUE(config::save_config(global));
    }

    // The agent's own file: another password, which the alert must not use.
    void agent_settings(std::string_view agent, std::uint64_t jitter) {
        auto own = config::Config::default_config();
        own.web_password = "not-the-global-one";
        own.heartbeat.jitter_seconds = jitter;
        ASSERT_TRUE(config::save_agent_config(agent, own));
    }

    Result<db::HeartbeatHistoryEntry> run(std::string_view agent = "Alpha") {
        return run_heartbeat(agent, scheduler_, memory_, options_);
    }
    std::vector<db::HeartbeatHistoryEntry> history() { return db::list_heartbeat_history(100).value(); }
    bool locked(std::string_view agent = "Alpha") const { return stdfs::exists(heartbeat_lock_path(agent)); }

    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::shared_ptr<FakeLlmProvider> model_ = std::make_shared<FakeLlmProvider>();
    HeartbeatOptions options_ = testing::options_on(clock_, model_);
    std::shared_ptr<scheduler::Scheduler> scheduler_ = scheduler::Scheduler::load();
    RunMemory memory_;
    FakeHttpServer chat_;
    net::OwnWebPort own_web_;  // the fake stands in for this process's web server
    testing::TimeZone tz_{"IST-5:30"};
};

TEST_F(HeartbeatRunTest, AnOkAnswerIsRecordedAndSendsNothing) {
    model_->then_text("  All quiet. HEARTBEAT_OK\n");
    memory_.failure_counts.set("Alpha", 3);

    auto entry = run();
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_EQ(model_->prompts().size(), 1u);
    EXPECT_EQ(entry->prompt, model_->prompts()[0].text);
    EXPECT_TRUE(entry->prompt.starts_with("This is a heartbeat invocation.\n\nCurrent time: 09:05:07\n"));
    EXPECT_EQ(entry->agent_name, "Alpha");
    EXPECT_EQ(entry->timestamp, static_cast<std::uint64_t>(kThursdayMorning));
    EXPECT_EQ(entry->response, "All quiet. HEARTBEAT_OK");
    EXPECT_FALSE(entry->action_taken);
    EXPECT_TRUE(entry->success);
    EXPECT_EQ(entry->token_usage_prompt, entry->prompt.size() / 4);
    EXPECT_EQ(entry->token_usage_completion, 5u);  // 23 bytes
    EXPECT_EQ(entry->error_message, std::nullopt);
    EXPECT_EQ(entry->id.size(), 36u);

    EXPECT_EQ(history(), std::vector{*entry});
    EXPECT_EQ(chat_.request_count(), 0u);
    EXPECT_EQ(memory_.failure_counts.get("Alpha"), 0u);
    EXPECT_TRUE(memory_.failure_counts.contains("Alpha"));
    EXPECT_EQ(memory_.last_runs.get("Alpha"), kThursdayMorning);
    EXPECT_FALSE(locked());
}

TEST_F(HeartbeatRunTest, AnAlertPostsTheAnswerToTheAgentWithTheGlobalPassword) {
    agent_settings("Beta", 0);
    model_->then_text("Remind the user about the 3 pm meeting\n");
    LogCapture logs;

    auto entry = run("Beta");
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_TRUE(entry->action_taken);
    EXPECT_TRUE(entry->success);
    EXPECT_EQ(entry->response, "Remind the user about the 3 pm meeting");
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Heartbeat agent Beta action required: Remind the user about the 3 pm meeting"));

    ASSERT_EQ(chat_.request_count(), 1u);
    auto post = chat_.last_request();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/chat");
    EXPECT_EQ(
        nlohmann::json::parse(post.body),
        (nlohmann::json{{"agent", "Beta"},
                        {"message", "Heartbeat alert action instructions: Remind the user about the 3 pm meeting"}}));
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("authorization"), "Basic dGFydmVuaXg6czNjcmV0");  // tarvenix:s3cret
    EXPECT_EQ(history(), std::vector{*entry});
    EXPECT_FALSE(locked("Beta"));
}

TEST_F(HeartbeatRunTest, OnlyTheExactTokenMeansNothingToDo) {
    struct Case {
        std::string reply;
        bool alert;
    };
    for (const auto& [reply, alert] : std::initializer_list<Case>{
             {"HEARTBEAT_OK", false},
             {"Checked all. HEARTBEAT_OKAY", false},
             {"heartbeat_ok", true},
             {"HEARTBEAT OK", true},
             {"", true},
         }) {
        auto before = chat_.request_count();
        model_->then_text(reply);
        auto entry = run();
        ASSERT_TRUE(entry) << entry.error().message();
        EXPECT_EQ(entry->action_taken, alert) << '"' << reply << '"';
        EXPECT_EQ(chat_.request_count() - before, alert ? 1u : 0u) << '"' << reply << '"';
    }
    EXPECT_EQ(nlohmann::json::parse(chat_.last_request().body)["message"], "Heartbeat alert action instructions: ");
}

TEST_F(HeartbeatRunTest, AFailedAlertLeavesTheRunASuccess) {
    for (bool server : {true, false}) {
        if (server) {
            chat_.on("POST", "/api/chat", Reply::json("{}", 500));
        } else {
            own_web_.set(0);  // no web server in this process
        }
        memory_.failure_counts.set("Alpha", 2);
        model_->then_text("Do something");
        auto entry = run();
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->success);
        EXPECT_TRUE(entry->action_taken);
        EXPECT_EQ(memory_.failure_counts.get("Alpha"), 0u);
    }
}

TEST_F(HeartbeatRunTest, AModelPastTheLimitIsAbandonedAndRecordedAsTimedOut) {
    agent_settings("Alpha", 30);
    options_.jitter = [](std::uint64_t) { return std::uint64_t{3}; };
    options_.model_limit = 20ms;
    std::promise<void> release;
    auto released = release.get_future().share();
    model_->on_call([released](const FakeLlmProvider::Prompt&) { released.wait(); });
    model_->then_text("HEARTBEAT_OK");
    memory_.failure_counts.set("Alpha", 1);
    LogCapture logs;

    auto entry = run();
    release.set_value();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_FALSE(entry->success);
    EXPECT_EQ(entry->error_message, "LLM execution timed out");
    EXPECT_EQ(entry->response, "");
    EXPECT_FALSE(entry->action_taken);
    EXPECT_EQ(entry->token_usage_prompt, std::nullopt);
    EXPECT_EQ(entry->token_usage_completion, std::nullopt);
    EXPECT_EQ(entry->duration_ms, 3000u) << "the jitter wait counts, measured on the monotonic clock";
    EXPECT_EQ(entry->timestamp, static_cast<std::uint64_t>(kThursdayMorning)) << "the start, before the jitter";
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Heartbeat execution timed out for agent Alpha"));
    EXPECT_EQ(memory_.failure_counts.get("Alpha"), 2u);
    EXPECT_EQ(memory_.last_runs.get("Alpha"), kThursdayMorning);
    EXPECT_EQ(history(), std::vector{*entry});
    EXPECT_EQ(chat_.request_count(), 0u);
    EXPECT_FALSE(locked()) << "the lock goes with a failed run too";
}

TEST_F(HeartbeatRunTest, AModelErrorIsRecordedWithItsText) {
    model_->then_error(models::LlmError::api("bad key"));
    LogCapture logs;
    auto entry = run();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->success);
    EXPECT_EQ(entry->error_message, "API Request Failed: bad key");
    EXPECT_EQ(entry->token_usage_prompt, std::nullopt);
    EXPECT_TRUE(
        logs.contains(spdlog::level::err, "Heartbeat LLM check failed for agent Alpha: API Request Failed: bad key"));
    EXPECT_EQ(memory_.failure_counts.get("Alpha"), 1u);
    EXPECT_EQ(history(), std::vector{*entry});
    EXPECT_FALSE(locked());
}

TEST_F(HeartbeatRunTest, AHeldLockSkipsTheRunAndChangesNothing) {
    temp_.write(stdfs::path(".tarvenix") / "data" / "heartbeat_Alpha.lock", "999");
    options_.clock = [] { return std::chrono::system_clock::now(); };  // the file's age is real
    memory_.failure_counts.set("Alpha", 4);
    memory_.last_runs.set("Alpha", 77);

    auto entry = run();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), "Heartbeat skipped for agent Alpha: lock held.");
    EXPECT_TRUE(model_->prompts().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(memory_.failure_counts.get("Alpha"), 4u);
    EXPECT_EQ(memory_.last_runs.get("Alpha"), 77);
    EXPECT_EQ(temp_.read(stdfs::path(".tarvenix") / "data" / "heartbeat_Alpha.lock"), "999");
}

// The jitter is the only wait of a run, also for an agent without a folder of its own, which
// takes the global bound.
TEST_F(HeartbeatRunTest, JitterWaitsWhatTheJitterGivesBelowTheAgentsBound) {
    struct Case {
        std::string_view agent;
        std::uint64_t setting;
        std::uint64_t drawn;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    for (const auto& [agent, setting, drawn, sleeps] : std::initializer_list<Case>{
             {"Alpha", 0, 9, {}},
             {"Alpha", 30, 0, {}},
             {"Alpha", 30, 7, {7000ms}},
             {"NoFolder", 30, 7, {7000ms}},
         }) {
        if (agent == "Alpha") {
            agent_settings(agent, setting);
        } else {
            auto global = config::load_config();
            global.heartbeat.jitter_seconds = setting;
            ASSERT_TRUE(config::save_config(global));
        }
        std::optional<std::uint64_t> bound;
        options_.jitter = [&](std::uint64_t b) {
            bound = b;
            return drawn;
        };
        clock_->sleeps.clear();
        model_->then_text("HEARTBEAT_OK");
        auto entry = run(agent);
        ASSERT_TRUE(entry);
        EXPECT_EQ(clock_->slept(), sleeps) << agent << " " << setting;
        EXPECT_EQ(bound, setting == 0 ? std::nullopt : std::optional(setting));
        EXPECT_EQ(entry->duration_ms, static_cast<std::uint64_t>(sleeps.empty() ? 0 : sleeps[0].count()));
    }
}

TEST(HeartbeatJitter, IsOneKnuthStepOfTheClockBelowTheBound) {
    struct Case {
        std::uint64_t bound, nanos, want;
    };
    for (auto [bound, nanos, want] : std::initializer_list<Case>{{0, 5, 0},
                                                                 {1, 123, 0},
                                                                 {30, 0, 1},
                                                                 {30, 1, 16},
                                                                 {1000, 1, 6},
                                                                 {1000, 3, 400},
                                                                 {30, 123456789012345678, 23}}) {
        EXPECT_EQ(heartbeat_jitter(bound, nanos), want) << bound << " " << nanos;
    }
    for (int i = 0; i < 20; ++i) EXPECT_LT(heartbeat_jitter(30), 30u);
    EXPECT_EQ(heartbeat_jitter(1), 0u);
}

TEST(HeartbeatRunWithoutDatabase, StillAnswersItsEntryAndUpdatesBothMaps) {
    tarvenix::testing::TempHome home;
    ASSERT_TRUE(fs::create_dirs(home.home() / "data"));
    auto clock = std::make_shared<testing::ManualClock>();
    clock->now = testing::at(kThursdayMorning);
    auto model = std::make_shared<FakeLlmProvider>();
    model->then_text("HEARTBEAT_OK");
    RunMemory memory;
    memory.failure_counts.set("Alpha", 5);
    auto entry = run_heartbeat("Alpha", nullptr, memory, testing::options_on(clock, model));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->success);
    EXPECT_EQ(memory.failure_counts.get("Alpha"), 0u);
    EXPECT_EQ(memory.last_runs.get("Alpha"), kThursdayMorning);
    EXPECT_FALSE(stdfs::exists(heartbeat_lock_path("Alpha")));
}

TEST_F(HeartbeatRunTest, TheForcedRunIgnoresTheScheduleAndReadsTheSchedulerFiles) {
    auto global = config::load_config();
    global.heartbeat.enabled = false;
    global.heartbeat.active_hours_start = "00:00";
    global.heartbeat.active_hours_end = "00:00";
    ASSERT_TRUE(config::save_config(global));
    scheduler::SchedulerData data;
    data.cron_jobs = {{.name = "on disk", .expression = "* * * * *", .instruction = "x", .agent = "Newbie"}};
    temp_.write(stdfs::path(".tarvenix") / "data" / "scheduler.json", scheduler::write_scheduler_data(data));

    model_->then_error(models::LlmError::network("refused"));
    auto entry = run_heartbeat_now("Newbie", options_);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->agent_name, "Newbie");
    EXPECT_FALSE(entry->success);
    EXPECT_EQ(entry->error_message, "Network Error: refused");
    EXPECT_NE(entry->prompt.find("- Cron Job: \"on disk\" scheduled with expression \"* * * * *\""), std::string::npos);
    EXPECT_NE(entry->prompt.find(kDefaultHeartbeatInstructions), std::string::npos);
    EXPECT_EQ(history(), std::vector{*entry});

    temp_.write(stdfs::path(".tarvenix") / "data" / "heartbeat_Newbie.lock", "1");
    options_.clock = [] { return std::chrono::system_clock::now(); };
    auto refused = run_heartbeat_now("Newbie", options_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Heartbeat skipped for agent Newbie: lock held.");
    EXPECT_EQ(history().size(), 1u);
}

// The schedule's names come from the folder listing; whatever hands in another name still
// never reaches a path outside the data folder.
TEST_F(HeartbeatRunTest, AScheduledRunTakesOnlyOnePlainPathComponent) {
    for (std::string_view name : std::initializer_list<std::string_view>{"../outside", "a/b", "", ".", "..", "a\\b",
                                                                         std::string_view("a\0b", 3)}) {
        auto entry = run(name);
        ASSERT_FALSE(entry) << name;
        EXPECT_EQ(entry.error().message(), config::kAgentNameInvalid) << name;
    }
    EXPECT_TRUE(model_->prompts().empty());
    EXPECT_FALSE(stdfs::exists(temp_.home() / "outside.lock"));
}

TEST_F(HeartbeatRunTest, ANameThatIsNoAgentNameTouchesNoPath) {
    for (std::string_view name : {"../outside", "a/b", "", " Alpha"}) {
        auto entry = run_heartbeat_now(name, options_);
        ASSERT_FALSE(entry) << name;
        EXPECT_TRUE(entry.error().message() == config::kAgentNameInvalid ||
                    entry.error().message() == config::kAgentNameEmpty)
            << entry.error().message();
    }
    EXPECT_TRUE(model_->prompts().empty());
    EXPECT_FALSE(stdfs::exists(temp_.home() / "outside.lock"));
}

TEST(HeartbeatEntryJson, AllElevenKeysInOrderWithFlagsAndNulls) {
    db::HeartbeatHistoryEntry ok{.id = "i1",
                                 .agent_name = "Alpha",
                                 .timestamp = 1735788907,
                                 .duration_ms = 1234,
                                 .prompt = "line 1\nline \"2\"",
                                 .response = "HEARTBEAT_OK",
                                 .action_taken = false,
                                 .token_usage_prompt = 3,
                                 .token_usage_completion = 3,
                                 .success = true,
                                 .error_message = std::nullopt};
    EXPECT_EQ(heartbeat_entry_json(ok),
              R"({"id":"i1","agent_name":"Alpha","timestamp":1735788907,"duration_ms":1234,)"
              R"("prompt":"line 1\nline \"2\"","response":"HEARTBEAT_OK","action_taken":false,)"
              R"("token_usage_prompt":3,"token_usage_completion":3,"success":true,"error_message":null})");
    db::HeartbeatHistoryEntry failed{
        .id = "i2", .agent_name = "Beta", .prompt = "p", .error_message = "LLM execution timed out"};
    EXPECT_EQ(heartbeat_entry_json(failed),
              R"({"id":"i2","agent_name":"Beta","timestamp":0,"duration_ms":0,"prompt":"p","response":"",)"
              R"("action_taken":false,"token_usage_prompt":null,"token_usage_completion":null,"success":false,)"
              R"("error_message":"LLM execution timed out"})");
}

}  // namespace
}  // namespace tarvenix::heartbeat
