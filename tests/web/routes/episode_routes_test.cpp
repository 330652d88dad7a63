/*
 * Checks the episode and session lists that the web routes read from the database. Tests insert
 * rows directly with chosen times, send a GET through a new router, and compare the body with JSON
 * rebuilt from the same values. The texts of a row are derived from its id, so an expected entry
 * needs only the id, time, agent and session.
 */
#include "web/routes/episode_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/db_fixture.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using testing::make_request;

class EpisodeRoutes : public db::testing::DbTest {
protected:
    // One exchange as the agent turn stores it, at a chosen time.
    void episode(std::string id, int64_t timestamp, std::string agent, std::string session) {
        // The values are bound by position, so their order must match the columns of the table.
        // Task and outcome come from the id: "w1" is stored with "task w1" and "outcome w1", which
        // json_of repeats.
        sql("INSERT INTO episodes VALUES (?, ?, ?, ?, ?, ?)", id, timestamp, agent, session, "task " + id,
            "outcome " + id);
    }

    Response get(std::string_view target) {
        // State and router are new for each request, so what an answer lists can only come from
        // the database.
        Router router(testing::make_test_state(), route_table(), StaticFiles(temp_.path() / "static"));
        Request request = make_request("GET", target);
        return router.handle(request);
    }

    static std::string json_of(std::string_view id, int64_t timestamp, std::string_view agent,
                               std::string_view session) {
        // Argument 0 is used three times, for the id and the two texts made from it. Nothing is
        // escaped, so ids and names must be free of quotes and backslashes.
        return fmt::format(R"({{"id":"{0}","timestamp":{1},"agent_name":"{2}","session_id":"{3}",)"
                           R"("task":"task {0}","outcome":"outcome {0}","linked_semantic_ids":[]}})",
                           id, timestamp, agent, session);
    }
};

TEST_F(EpisodeRoutes, EpisodesAreFilteredByAgentAndSessionNewestFirst) {
    episode("w1", 100, "Beta", "web_default");
    episode("w2", 300, "Beta", "web_default");
    episode("t1", 200, "Beta", "telegram_42");
    // An empty session is a value of its own: this row shows up only when session_id is given and
    // empty.
    episode("e1", 400, "Beta", "");
    episode("g1", 500, "Gamma", "web_default");
    episode("a1", 600, "Beta ", "web_default");  // another agent's name, stored before the rule

    const std::string web =
        "[" + json_of("w2", 300, "Beta", "web_default") + "," + json_of("w1", 100, "Beta", "web_default") + "]";
    struct Case {
        std::string_view target;
        int status;
        std::string body;
    };
    // Without session_id the list is that of web_default, so the first two targets agree. The name
    // is decoded and trimmed before the lookup, so "%20Beta%20" finds Beta and never the row
    // stored under "Beta ". A name that decodes to "a/b" or ".." gets 400 but still an empty
    // array, so a client can parse each answer as a list.
    for (const auto& [target, status, body] : std::initializer_list<Case>{
             {"/api/agents/Beta/episodes", 200, web},
             {"/api/agents/Beta/episodes?session_id=web_default", 200, web},
             {"/api/agents/%20Beta%20/episodes", 200, web},
             {"/api/agents/Beta/episodes?session_id=telegram_42", 200,
              "[" + json_of("t1", 200, "Beta", "telegram_42") + "]"},
             {"/api/agents/Beta/episodes?session_id=", 200, "[" + json_of("e1", 400, "Beta", "") + "]"},
             {"/api/agents/Beta/episodes?session_id=nobody&other=1", 200, "[]"},
             {"/api/agents/Ghost/episodes", 200, "[]"},
             {"/api/agents/a%2Fb/episodes", 400, "[]"},
             {"/api/agents/%2E%2E/episodes", 400, "[]"},
         }) {
        Response out = get(target);
        EXPECT_EQ(out.status, status) << target;
        EXPECT_EQ(out.body, body) << target;
        EXPECT_EQ(out.header("Content-Type"), "application/json") << target;
    }
}

TEST_F(EpisodeRoutes, AtMostTheFiftyNewestAreListed) {
    // Times run from 1000 to 1059, one for each row, so the order has no ties. The fifty newest
    // are e59 down to e10, and e09 is the first to drop out.
    for (int i = 0; i < 60; ++i) episode(fmt::format("e{:02}", i), 1000 + i, "Beta", "s");
    Response out = get("/api/agents/Beta/episodes?session_id=s");
    auto list = nlohmann::json::parse(out.body);
    // A shorter list has to stop the test here, because front and back on an empty array are
    // undefined.
    ASSERT_EQ(list.size(), 50u) << out.body;
    EXPECT_EQ(list.front()["id"], "e59");
    EXPECT_EQ(list.back()["id"], "e10");
}

TEST_F(EpisodeRoutes, ALogThatCannotBeReadGivesAnEmptyList) {
    episode("w1", 100, "Beta", "web_default");
    // With the table gone the query itself fails, which the route answers just like an agent
    // without episodes.
    sql("DROP TABLE episodes");
    Response out = get("/api/agents/Beta/episodes");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "[]");
}

TEST_F(EpisodeRoutes, SessionsListHoldsWebDefaultAlways) {
    episode("t1", 200, "Beta", "telegram_42");
    episode("s1", 300, "Beta", "s1");
    episode("w1", 100, "Gamma", "web_default");
    episode("x1", 400, "Gamma", "x");
    struct Case {
        std::string_view target, body;
    };
    // Sessions come with the latest activity first: for Gamma, x at 400 precedes web_default at
    // 100. Where web_default has rows it keeps that place and is not repeated. Where it has none
    // it is put in front, as for Beta, and it is the whole list for an unknown agent.
    for (auto [target, body] : std::initializer_list<Case>{
             {"/api/agents/Beta/sessions", R"(["web_default","s1","telegram_42"])"},
             {"/api/agents/Gamma/sessions", R"(["x","web_default"])"},
             {"/api/agents/Ghost/sessions", R"(["web_default"])"},
         }) {
        Response out = get(target);
        EXPECT_EQ(out.status, 200) << target;
        EXPECT_EQ(out.body, body) << target;
    }
}

}  // namespace
}  // namespace tarvenix::web
