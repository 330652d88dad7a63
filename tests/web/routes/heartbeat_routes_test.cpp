/*
 * Runs heartbeats through the web routes with a fake model server in place of a real one, and
 * checks the answer, the stored history and the lock together. The set-up points the global
 * configuration at the fake, so a forced run sends its prompt there and the test can count the
 * requests. A run that gets as far as the model leaves a record even when the model fails. A run
 * stopped earlier, by a refused name or a held lock, leaves no record and sends no request.
 */
#include "web/routes/heartbeat_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "config/agent_name.h"
#include "config/config.h"
#include "db/db_fixture.h"
#include "db/heartbeat_history.h"
#include "fakes/fake_llm_server.h"
#include "heartbeat/lock.h"
#include "heartbeat/run.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

class HeartbeatRoutes : public db::testing::DbTest {
protected:
    // The fixture's members exist before this runs, so the fake server can already give its
    // address for the configuration. The file must be saved before the first run, as that is where
    // the run finds its provider.
    void SetUp() override {
        DbTest::SetUp();
        auto global = config::Config::default_config();
        global.llm_provider = "ollama";
        global.llm_base_url = llm_.chat_base();
        global.llm_model = "m";
        global.heartbeat.enabled = false;  // a forced run ignores the schedule
        global.heartbeat.jitter_seconds = 0;
        ASSERT_TRUE(config::save_config(global));
    }

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }
    Response run(std::string_view agent) {
        return call("POST", "/api/heartbeat/run", nlohmann::json{{"agent_name", agent}}.dump());
    }

    // There is one server for each test, so the request counts below start from zero.
    tarvenix::testing::FakeLlmServer llm_;
    AppState state_ = testing::make_test_state();
};

TEST_F(HeartbeatRoutes, AForcedRunAnswersItsRecordFromTheModel) {
    EXPECT_EQ(call("GET", "/api/heartbeat/history").body, "[]");
    temp_.write(".tarvenix/data/scheduler.json", "{not json");  // counts as no jobs, fails nothing
    // The blanks and the line end around the answer are there to be trimmed: the record holds "All
    // quiet. HEARTBEAT_OK".
    llm_.set_answer("  All quiet. HEARTBEAT_OK\n");

    auto r = run("Alpha");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The ordered type keeps the keys as they were sent. The plain json type would sort them, and
    // the check of their order below would say nothing.
    auto entry = OrderedJson::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [key, _] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_name", "timestamp", "duration_ms", "prompt", "response",
                                              "action_taken", "token_usage_prompt", "token_usage_completion", "success",
                                              "error_message"}));
    EXPECT_EQ(entry["agent_name"], "Alpha");
    EXPECT_EQ(entry["response"], "All quiet. HEARTBEAT_OK");
    // An answer that reports HEARTBEAT_OK counts as a run in which no action was taken.
    EXPECT_EQ(entry["action_taken"], false);
    EXPECT_EQ(entry["success"], true);
    EXPECT_TRUE(entry["error_message"].is_null());
    EXPECT_TRUE(entry["prompt"].get<std::string>().starts_with("This is a heartbeat invocation.")) << entry["prompt"];
    // This has to hold before last_request is read, and it shows that one run asks the model once.
    ASSERT_EQ(llm_.requests().size(), 1u);
    EXPECT_NE(llm_.last_request().body.find("This is a heartbeat invocation."), std::string::npos);

    // The bodies are compared as text, so key order, numbers and nulls must come back from the
    // database just as the run answered them.
    EXPECT_EQ(call("GET", "/api/heartbeat/history").body, "[" + r.body + "]") << "the same entry, as stored";
    EXPECT_FALSE(stdfs::exists(heartbeat::heartbeat_lock_path("Alpha"))) << "the lock goes with the run";
}

TEST_F(HeartbeatRoutes, AFailedModelCallIsStillA200Record) {
    llm_.set_error(500, "model down");
    auto r = run("Beta");
    // The model's own 500 is not passed on; the failure is told by the success field of the
    // record.
    ASSERT_EQ(r.status, 200) << r.body;
    auto entry = OrderedJson::parse(r.body);
    EXPECT_EQ(entry["agent_name"], "Beta");
    EXPECT_EQ(entry["success"], false);
    // A missing response is an empty string, while unknown token counts are null rather than zero.
    EXPECT_EQ(entry["response"], "");
    EXPECT_TRUE(entry["error_message"].is_string());
    EXPECT_TRUE(entry["token_usage_prompt"].is_null());
    // Failed runs go into the history as well.
    EXPECT_EQ(call("GET", "/api/heartbeat/history").body, "[" + r.body + "]");
}

TEST_F(HeartbeatRoutes, AHeldLockFailsTheRunAndRecordsNothing) {
    // No run has come before, so the folder for the lock file is made here before the lock is
    // taken.
    stdfs::create_directories(heartbeat::heartbeat_lock_path("Alpha").parent_path());
    // The lock stays in scope until the test ends, so it is still held while the route tries to
    // run.
    auto lock = heartbeat::acquire_heartbeat_lock(heartbeat::heartbeat_lock_path("Alpha"),
                                                  [] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(lock);
    auto r = run("Alpha");
    // Unlike a failed model call, a held lock is an error of the request itself. No request
    // reaches the model, so the lock is tried before the prompt is sent.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":"Heartbeat failed: Heartbeat skipped for agent Alpha: lock held."})");
    EXPECT_EQ(count("heartbeat_history"), 0);
    EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(HeartbeatRoutes, ARefusedNameStartsNothing) {
    // A name of blanks counts as empty, not as invalid. The last name holds only allowed
    // characters and fails by its length alone: common Linux file systems stop at 255 bytes for
    // one file name.
    for (const auto& [agent, want] : std::initializer_list<std::pair<std::string, std::string_view>>{
             {"..", config::kAgentNameInvalid},
             {"a/b", config::kAgentNameInvalid},
             {" \t", config::kAgentNameEmpty},
             {std::string(300, 'a'), "Agent name is too long"},  // no file name could hold it
         }) {
        SCOPED_TRACE(agent);
        auto r = run(agent);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, nlohmann::json({{"status", want}}).dump());
        // The answer must not give away where the data folder lies on disk.
        EXPECT_EQ(r.body.find(temp_.path().string()), std::string::npos) << r.body;
    }
    EXPECT_EQ(count("heartbeat_history"), 0);
    EXPECT_TRUE(llm_.requests().empty());
    // A refused name must not leave a file of its own behind either, so the folder is searched by
    // prefix.
    for (const auto& e : stdfs::directory_iterator(temp_.home() / "data")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("heartbeat_")) << e.path();
    }
}

TEST_F(HeartbeatRoutes, HistoryHoldsTheHundredNewestNewestFirst) {
    // Times rise with the number, from 1000 to 1149. The hundred newest are therefore id-149 down
    // to id-50.
    for (std::uint64_t i = 0; i < 150; ++i) {
        db::HeartbeatHistoryEntry e{.id = "id-" + std::to_string(i), .agent_name = "Alpha", .timestamp = 1000 + i};
        ASSERT_TRUE(db::insert_heartbeat_history(e));
    }
    auto list = nlohmann::json::parse(call("GET", "/api/heartbeat/history").body);
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front()["id"], "id-149");
    EXPECT_EQ(list.back()["id"], "id-50");

    // Without the table the read fails, and this route says so with a 500 instead of showing an
    // empty history. Only the start of the text is compared, since the rest comes from the
    // database.
    sql("DROP TABLE heartbeat_history");
    auto failed = call("GET", "/api/heartbeat/history");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.body.starts_with(R"({"status":"Failed to fetch heartbeat history: )")) << failed.body;
}

}  // namespace
}  // namespace tarvenix::web
