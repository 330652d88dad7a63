/*
 * Runs the cron-run, schedule and delegate tools against a scheduler loaded from a temporary home
 * and a fake web server that records what it is sent. The tools reach the scheduler through a
 * callback and the server through a port holder, so a test can count requests for the scheduler or
 * take the server away. The cron-run and delegate tests look at the HTTP request that arrives and
 * at the answer made from the reply. The schedule tests look at the task list in memory and at the
 * scheduler.json a save leaves. The configuration is written to disk and changed between calls, so
 * a value kept by a tool from an earlier call would show up as a wrong request.
 */
#include "tools/builtin/trigger_tools.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/fs.h"
#include "config/config.h"
#include "fakes/fake_http_server.h"
#include "net/own_chat.h"
#include "scheduler/printers.h"
#include "scheduler/scheduler.h"
#include "support/temp_home.h"
#include "support/test_env.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using scheduler::CronJob;
using scheduler::ScheduledTask;
using scheduler::Scheduler;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
namespace stdfs = std::filesystem;

// The limit is held as unsigned so that it can be compared with execute_at and added to unsigned
// delays without mixing signs.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A home with a global config.toml, a scheduler of the test's own, and a fake of the
// program's own web server, whose port stands in for the one the daemon listens on.
class TriggerToolsTest : public testing::TempHomeTest {
protected:
    // No scheduler.json is written here. The overflow and failed-save tests rely on that when they
    // take its absence as proof that nothing was saved.
    void SetUp() override {
        ASSERT_TRUE(fs::create_dirs(data_dir()));
        set_password(std::nullopt);
        scheduler_ = Scheduler::load();
        web_.on("POST", "/api/chat", Reply::json(R"({"status":"Message sent to agent"})"));
        own_web_.set(static_cast<std::uint16_t>(web_.port()));
    }

    stdfs::path data_dir() const { return temp_.home() / "data"; }
    // Hands out the fixture's own scheduler, so tasks() sees what a tool added, and counts each
    // request in asked_. The callback captures this, so a tool built from it must not be run after
    // the fixture is gone.
    SchedulerSource source() {
        return [this]() -> Result<std::shared_ptr<Scheduler>> {
            ++asked_;
            return scheduler_;
        };
    }
    // The global configuration, which the tools read afresh at every call; the gateway port
    // is one the web server does not listen on, so a post sent there would fail.
    static void set_password(std::optional<std::string> password) {
        // Each call starts again from the defaults, so passing nullopt removes a password that an
        // earlier case set.
        auto config = config::Config::default_config();
        config.gateway_port = 9;
        config.web_password = std::move(password);
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(config::save_config(config));
    }
    // The lambda returns by value, so the caller gets a copy of the list that later scheduler
    // changes do not touch. Call it again to see a new task.
    std::vector<ScheduledTask> tasks() {
        return scheduler_->with_data([](scheduler::SchedulerData& d) { return d.scheduled_tasks; });
    }

    FakeHttpServer web_;
    net::OwnWebPort own_web_;  // the fake stands in for this process's web server
    std::shared_ptr<Scheduler> scheduler_;
    // How often a tool has asked for the scheduler; zero shows that the arguments were refused
    // before that step.
    int asked_ = 0;
};

// The JSON library keeps object keys sorted, so the expected texts list properties alphabetically
// however the tool builds them. The "required" array keeps its own order, which is why
// "instruction" stands before "delay_seconds" there.
TEST_F(TriggerToolsTest, SchemasAreTheOnesTheModelReads) {
    struct Case {
        std::shared_ptr<Tool> tool;
        std::string_view schema;
    };
    const Case cases[] = {
        {std::make_shared<CronRunTool>(source(), &own_web_),
         R"({"properties":{"name":{"description":"Name of the cron job to trigger.","type":"string"}},"required":["name"],"type":"object"})"},
        {std::make_shared<ScheduleTool>(source()),
         R"({"properties":{"delay_seconds":{"description":"Delay before execution (seconds).","type":"integer"},"instruction":{"description":"The prompt instruction to run.","type":"string"}},"required":["instruction","delay_seconds"],"type":"object"})"},
        {std::make_shared<DelegateTool>(&own_web_),
         R"({"properties":{"agent_name":{"description":"Target subagent name.","type":"string"},"task":{"description":"The delegated task query.","type":"string"}},"required":["agent_name","task"],"type":"object"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tool->parameters().dump(), c.schema) << c.tool->name();
}

// The one request both loopback tools send: POST /api/chat, JSON {"agent","message"} in
// sorted order, Basic credentials exactly when the global web_password is set.
void expect_chat_post(const RecordedRequest& request, std::string_view body, const std::optional<std::string>& auth) {
    // EXPECT rather than ASSERT lets one faulty request report all its differences at once. The
    // body is compared as text, so key order and escaping count as well as the values.
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, body);
    // With auth empty this demands that the header be absent; a header with an empty value would
    // not match.
    EXPECT_EQ(request.header("authorization"), auth);
}

TEST_F(TriggerToolsTest, CronRunPostsTheJobsInstructionForItsAgentAndRecordsNothing) {
    scheduler_->with_data([](scheduler::SchedulerData& d) {
        // One job has a last run and an agent, the other has neither. The comparison at the end
        // therefore catches both a changed last run and one filled in where there was none.
        d.cron_jobs = {{"report", "0 9 * * *", "Write the \"daily\" report", 1700000000, "Beta"},
                       {"sweep", "* * * * *", "Sweep", std::nullopt, std::nullopt}};
    });
    ASSERT_TRUE(scheduler_->save());
    const auto jobs_before = scheduler_->list_jobs();
    struct Case {
        std::optional<std::string> password;
        std::string job;
        std::string body;
        std::optional<std::string> auth;
        std::string answer;
    };
    // An empty password counts as none: the last case expects no credentials, just as the first
    // does. In the second case the colon inside "pa:ss" is kept, since Basic credentials are split
    // at the first colon only.
    const Case cases[] = {
        {std::nullopt, "report", R"({"agent":"Beta","message":"Write the \"daily\" report"})", std::nullopt,
         "Triggered cron job 'report' execution under agent 'Beta'."},
        // "tarvenix:pa:ss"; a job without an agent runs for Alpha.
        {"pa:ss", "sweep", R"({"agent":"Alpha","message":"Sweep"})",
         "Basic dGFydmVuaXg6cGE6c3M=", "Triggered cron job 'sweep' execution under agent 'Alpha'."},
        {"", "sweep", R"({"agent":"Alpha","message":"Sweep"})", std::nullopt,
         "Triggered cron job 'sweep' execution under agent 'Alpha'."},
    };
    // One tool serves all the cases while the password changes under it, so credentials remembered
    // from the first call would fail the second.
    CronRunTool run(source(), &own_web_);
    for (const auto& c : cases) {
        set_password(c.password);
        size_t before = web_.request_count();
        // The caller is Gamma, yet neither the body nor the answer may name it: the job's agent
        // decides, or Alpha when the job has none.
        auto answer = run.execute({{"name", c.job}, {"_agent_context", "Gamma"}});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, c.answer);
        // Exactly one more request is required, so a repeated post fails here, and last_request()
        // is known to belong to this case.
        ASSERT_EQ(web_.request_count(), before + 1);
        expect_chat_post(web_.last_request(), c.body, c.auth);
    }
    EXPECT_EQ(scheduler_->list_jobs(), jobs_before);  // last_run untouched
    EXPECT_TRUE(scheduler_->list_runs().empty());
}

TEST_F(TriggerToolsTest, CronRunCountsAnyAnswerAsTriggeredAndAnUnknownJobSendsNothing) {
    ASSERT_TRUE(scheduler_->upsert_job("Backup", "*", "Back up", "Beta"));
    // Replaces the successful reply from SetUp. Cron run does not look at the status, so a 500 is
    // still reported as triggered, whereas the delegate tool turns a 503 into an error.
    web_.on("POST", "/api/chat", Reply::text("Internal error", 500));
    CronRunTool run(source(), &own_web_);
    auto answer = run.execute({{"name", "Backup"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Triggered cron job 'Backup' execution under agent 'Beta'.");

    // Counted after the successful run, so the final comparison covers just the three refused
    // calls.
    size_t before = web_.request_count();
    // Job names are matched with their case: "backup" does not find "Backup".
    for (const Json& input : {Json{{"name", "backup"}}, Json{{"name", "nothing"}}}) {
        auto missing = run.execute(input);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "Cron job not found: " + input["name"].get<std::string>());
    }
    // A name of the wrong type is reported in the same way as an absent one, not as an unknown
    // job.
    auto no_name = run.execute({{"name", 3}});
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message(), "Missing 'name' argument");
    EXPECT_EQ(web_.request_count(), before);
}

TEST_F(TriggerToolsTest, DelegatePostsTheTaskForTheNamedAgentAndReportsARefusalsBody) {
    struct Case {
        Reply reply;
        std::optional<std::string> password;
        // Holds either the expected answer or the expected error, so one table covers both
        // outcomes.
        Result<std::string> answer;
    };
    // A 202 with an empty body is a success, so the tool goes by the status and not by the text.
    // In the charset case the single byte E9 must come back as the two UTF-8 bytes of é, which a
    // plain copy of the body would not give.
    const Case cases[] = {
        {Reply::json(R"({"status":"Message sent to agent"})"), "s3cret",
         "Subtask successfully delegated to child agent 'Beta'."},
        {Reply::text("", 202), std::nullopt, "Subtask successfully delegated to child agent 'Beta'."},
        {Reply::text("agent is busy", 503), std::nullopt, fail("Failed to delegate: agent is busy")},
        // The body is read in the charset its content type names.
        {Reply::text("caf\xe9", 400, "text/plain; charset=iso-8859-1"), "s3cret",
         fail("Failed to delegate: caf\u00e9")},
        {Reply::json(R"({"status":"Unauthorized"})", 401), std::nullopt,
         fail(R"(Failed to delegate: {"status":"Unauthorized"})")},
    };
    DelegateTool delegate(&own_web_);
    for (const auto& c : cases) {
        set_password(c.password);
        web_.on("POST", "/api/chat", c.reply);
        // The caller's own name is not read: the task goes to agent_name.
        auto answer =
            delegate.execute({{"agent_name", "Beta"}, {"task", "Sum up\nthe week"}, {"_agent_context", "Gamma"}});
        // Stops before the branches below when success and failure are mixed up, since they read
        // the value or the error of both results.
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.reply.status;
        if (answer) {
            EXPECT_EQ(*answer, *c.answer);
        } else {
            EXPECT_EQ(answer.error().message(), c.answer.error().message());
        }
        // "tarvenix:s3cret"
        expect_chat_post(web_.last_request(), R"({"agent":"Beta","message":"Sum up\nthe week"})",
                         c.password ? std::optional<std::string>("Basic dGFydmVuaXg6czNjcmV0") : std::nullopt);
    }
}

TEST_F(TriggerToolsTest, DelegateRefusesFaultyArgumentsAndNamesThatAreNoPlainAgentName) {
    struct Case {
        Json input;
        std::string error;
    };
    // Input that is not an object at all is treated as one lacking agent_name, the argument looked
    // for first. An empty name has its own message, apart from the names with path parts.
    const Case cases[] = {
        {{{"task", "t"}}, "Missing 'agent_name' argument"},
        {{{"agent_name", "Beta"}, {"task", Json::array()}}, "Missing 'task' argument"},
        {Json("Beta"), "Missing 'agent_name' argument"},
        {{{"agent_name", "../Beta"}, {"task", "t"}}, "Invalid characters in agent name"},
        {{{"agent_name", "a/b"}, {"task", "t"}}, "Invalid characters in agent name"},
        {{{"agent_name", ".."}, {"task", "t"}}, "Invalid characters in agent name"},
        {{{"agent_name", ""}, {"task", "t"}}, "Agent name cannot be empty"},
    };
    DelegateTool delegate(&own_web_);
    for (const auto& c : cases) {
        auto answer = delegate.execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // The fake server is up and its port is set, so a zero count means the refusals came before
    // the post, not that the post failed.
    EXPECT_EQ(web_.request_count(), 0u);
}

// Outside the daemon no web server of this process listens: both loopback tools say so
// rather than posting to whatever holds gateway_port.
TEST_F(TriggerToolsTest, LoopbackToolsFailClearlyWithoutTheProcesssOwnWebServer) {
    // The job has to exist, or the cron-run tool could fail with "Cron job not found" and hide the
    // error wanted here.
    ASSERT_TRUE(scheduler_->upsert_job("job", "*", "Do it", "Beta"));
    const std::string not_running = "The web server is not running in this process";
    // Port 0 stands for no web server in this process.
    own_web_.set(0);
    auto ran = CronRunTool(source(), &own_web_).execute({{"name", "job"}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), not_running);
    auto delegated = DelegateTool(&own_web_).execute({{"agent_name", "Beta"}, {"task", "t"}});
    ASSERT_FALSE(delegated);
    EXPECT_EQ(delegated.error().message(), not_running);

    // A server that is gone: the HTTP client's own error text.
    std::uint16_t gone_port;
    {
        // The server lives only for this block. Its port was real a moment ago but has no listener
        // afterwards, so the connection itself fails.
        FakeHttpServer gone;
        gone_port = static_cast<std::uint16_t>(gone.port());
    }
    own_web_.set(gone_port);
    auto refused = DelegateTool(&own_web_).execute({{"agent_name", "Beta"}, {"task", "t"}});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    // The "Failed to delegate" prefix belongs to replies with a refusing status; a request that
    // got no reply passes on the client's text without it.
    EXPECT_EQ(refused.error().message().find("Failed to delegate"), std::string::npos);
    EXPECT_EQ(web_.request_count(), 0u);
}

TEST_F(TriggerToolsTest, ScheduleAddsATaskForTheCallerDueAfterTheDelay) {
    ScheduleTool schedule(source());
    struct Case {
        Json input;
        std::uint64_t delay;
        std::string agent;
    };
    // A missing _agent_context and one that is a number both fall back to Alpha.
    const Case cases[] = {
        {{{"instruction", "Remind me"}, {"delay_seconds", 90}, {"_agent_context", "Beta"}}, 90, "Beta"},
        {{{"instruction", "Now"}, {"delay_seconds", 0}}, 0, "Alpha"},
        // Given as an unsigned JSON number, the way a parsed plan holds it.
        {{{"instruction", "Later"}, {"delay_seconds", Json::parse("86400")}, {"_agent_context", 1}}, 86400, "Alpha"},
    };
    for (const auto& c : cases) {
        // The tool reads the clock itself, so its reading is bracketed. With a delay of 90, a call
        // between seconds 1000 and 1001 must be due at 1090 or 1091.
        std::uint64_t before = unix_seconds_unsigned();
        auto answer = schedule.execute(c.input);
        std::uint64_t after = unix_seconds_unsigned();
        ASSERT_TRUE(answer) << c.input.dump() << ": " << answer.error().message();
        EXPECT_EQ(*answer, "One-time instruction scheduled in " + std::to_string(c.delay) + " seconds under agent '" +
                               c.agent + "'.");
        // New tasks go to the end of the list, so the last one belongs to this case.
        auto task = tasks().back();
        EXPECT_EQ(task.instruction, c.input["instruction"].get<std::string>());
        EXPECT_EQ(task.agent, c.agent);
        EXPECT_GE(task.execute_at, before + c.delay);
        EXPECT_LE(task.execute_at, after + c.delay);
        EXPECT_EQ(task.id.size(), 36u);
    }
    // Reads the file back and compares it with the list in memory, which shows that the three
    // tasks were also saved in full.
    auto saved = scheduler::read_scheduler_data(temp_.read(".tarvenix/data/scheduler.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->scheduled_tasks, tasks());
}

// A due time past the largest signed second count is refused, never wrapped round to a task
// due at once; the largest delay that fits is taken.
TEST_F(TriggerToolsTest, ScheduleRefusesADueTimeThatOverflows) {
    ScheduleTool schedule(source());
    // Each delay fails differently when added to the time now. The first wraps to one second
    // before now, the second fits in 64 unsigned bits but passes the signed limit, and the third
    // wraps to 0 or just above. A check for unsigned wrapping alone would let the second through.
    for (std::uint64_t delay : {std::numeric_limits<std::uint64_t>::max(), kMaxSigned,
                                std::numeric_limits<std::uint64_t>::max() - unix_seconds_unsigned() + 1}) {
        auto answer = schedule.execute({{"instruction", "Never"}, {"delay_seconds", delay}});
        ASSERT_FALSE(answer) << delay;
        EXPECT_EQ(answer.error().message(), "Delay of " + std::to_string(delay) +
                                                " seconds is too large: the due time would lie beyond the latest "
                                                "time the scheduler can keep");
    }
    EXPECT_TRUE(tasks().empty());
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));

    // The 60 seconds leave room for the clock to move on before the tool reads it. If 2 seconds
    // pass, the due time is kMaxSigned - 58, still within the limit.
    std::uint64_t fits = kMaxSigned - unix_seconds_unsigned() - 60;
    auto answer = schedule.execute({{"instruction", "Far off"}, {"delay_seconds", fits}});
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(tasks().size(), 1u);
    EXPECT_GT(tasks()[0].execute_at, kMaxSigned - 120);
    EXPECT_LE(tasks()[0].execute_at, kMaxSigned);
}

TEST_F(TriggerToolsTest, ScheduleRefusesADelayThatIsNoWholeNumberOfSeconds) {
    ScheduleTool schedule(source());
    struct Case {
        Json input;
        std::string error;
    };
    // The delay must be a JSON integer. "1e3" equals 1000 but is parsed as a floating-point
    // number, so it is refused like 1.5, and a wrong type gets the same message as a missing
    // delay.
    const Case cases[] = {
        {{{"delay_seconds", 5}}, "Missing 'instruction' argument"},
        {{{"instruction", "i"}}, "Missing 'delay_seconds' argument"},
        {{{"instruction", "i"}, {"delay_seconds", -1}}, "Missing 'delay_seconds' argument"},
        {{{"instruction", "i"}, {"delay_seconds", "10"}}, "Missing 'delay_seconds' argument"},
        {{{"instruction", "i"}, {"delay_seconds", 1.5}}, "Missing 'delay_seconds' argument"},
        {{{"instruction", "i"}, {"delay_seconds", Json::parse("1e3")}}, "Missing 'delay_seconds' argument"},
        {{{"instruction", "i"}, {"delay_seconds", 5}, {"_agent_context", "a\\b"}}, "Invalid characters in agent name"},
    };
    for (const auto& c : cases) {
        auto answer = schedule.execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // Even the bad agent name is refused before the scheduler is asked for, so none of these calls
    // can have touched it.
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(tasks().empty());
}

// A save that cannot write is the error; the task stays and the loop still runs it.
TEST_F(TriggerToolsTest, ScheduleReportsAFailedSaveAndKeepsTheTask) {
    testing::TestEnv env;
    // Set only now, because SetUp has to write the configuration before writes begin to fail.
    env.fail(testing::Call::Write, ENOSPC, 1, testing::kEvery);
    auto answer = ScheduleTool(source()).execute({{"instruction", "i"}, {"delay_seconds", 5}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "No space left on device (os error 28)");
    // The task is added before the save and is not taken back when the save fails, so the caller
    // gets an error although the task is pending.
    EXPECT_EQ(tasks().size(), 1u);
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));
}

}  // namespace
}  // namespace tarvenix::tools
