/*
 * Tests creating, listing and completing reminders over /api/reminders, with exact JSON answers
 * and a test database. A created reminder starts as pending; completing it changes its status and
 * keeps the row, so it leaves the list without being deleted. The helpers create and listed build
 * the request and the expected entry, and status_of reads the table directly for what the list no
 * longer shows. Refused input answers 400 and a database error 500, both with the message in the
 * status field.
 */
#include "web/routes/reminder_routes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agent_name.h"
#include "db/db_fixture.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

class ReminderRoutes : public db::testing::DbTest {
protected:
    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }

    // Creates one and answers its id, taken from the answer's text.
    std::string create(std::string_view agent, std::string_view content, int64_t due_at) {
        auto r = call("POST", "/api/reminders",
                      nlohmann::json{{"agent_name", agent}, {"content", content}, {"due_at", due_at}}.dump());
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the code runs on, and substr throws if the body is shorter than
        // the prefix.
        EXPECT_EQ(r.status, 200) << r.body;
        constexpr std::string_view prefix = R"({"status":"Reminder created successfully with ID: )";
        EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
        // The id is the 36 characters after the prefix, the length of a UUID in text form.
        return r.body.substr(prefix.size(), 36);
    }

    // Builds one entry as the list prints it. The content goes through nlohmann for quoting and
    // escaping, whereas id and agent are pasted as they are and must need no escaping. The status
    // is fixed because the list holds pending reminders.
    static std::string listed(std::string_view id, std::string_view agent, std::string_view content, int64_t due_at) {
        return fmt::format(R"({{"id":"{}","agent_name":"{}","content":{},"due_at":{},"status":"pending"}})", id, agent,
                           nlohmann::json(content).dump(), due_at);
    }

    std::string status_of(const std::string& id) {
        auto db = db::open_database();
        auto got = db->query_one(
            "SELECT status FROM reminders WHERE id = ?", [](db::Row& r) { return r.text(0); }, id);
        // The outer test is for a failed query, the inner one for a missing row; both give the
        // same text, which no real status equals.
        return got && *got ? **got : "<no row>";
    }

    AppState state_ = testing::make_test_state();
};

TEST_F(ReminderRoutes, CreateListAndCompleteAsExactJson) {
    EXPECT_EQ(call("GET", "/api/reminders").body, "[]");

    // The later reminder is created first, so a list in order of creation would fail the check
    // below.
    auto later = create(" Beta ", "  water the plants  ", 1'900'000'000);
    auto sooner = create("Alpha", "call home", -5);  // past times are kept as sent
    EXPECT_EQ(later.size(), 36u);
    EXPECT_NE(later, sooner);

    auto list = call("GET", "/api/reminders");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("Content-Type"), "application/json");
    EXPECT_EQ(list.body, "[" + listed(sooner, "Alpha", "call home", -5) + "," +
                             listed(later, "Beta", "  water the plants  ", 1'900'000'000) + "]")
        << "every agent, earliest due first, the name trimmed and the content as sent";

    // Completing is repeatable: an unknown id and one already completed get the same success
    // answer as the first call.
    for (const auto& id : {sooner, std::string("no-such-id"), sooner}) {
        SCOPED_TRACE(id);
        auto done = call("DELETE", "/api/reminders/" + id);
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(done.body, R"({"status":"Reminder completed successfully"})");
    }
    EXPECT_EQ(call("GET", "/api/reminders").body,
              "[" + listed(later, "Beta", "  water the plants  ", 1'900'000'000) + "]");
    EXPECT_EQ(status_of(sooner), "completed") << "completing keeps the row";
    EXPECT_EQ(status_of(later), "pending");
}

TEST_F(ReminderRoutes, RefusedBodiesStoreNothing) {
    struct Case {
        std::string agent, content, want;
    };
    // The content is checked before the name, so a bad name with empty content reports the
    // content. The ideographic space U+3000 counts as blank like the ASCII ones. A blank name has
    // its own message, apart from that for names with forbidden characters.
    for (const auto& [agent, content, want] : std::initializer_list<Case>{
             {"Beta", " \t\n\u3000", "Content cannot be empty"},
             {"../x", "", "Content cannot be empty"},
             {"../x", "note", std::string(config::kAgentNameInvalid)},
             {"a/b", "note", std::string(config::kAgentNameInvalid)},
             {"  ", "note", std::string(config::kAgentNameEmpty)},
         }) {
        SCOPED_TRACE(agent + "|" + content);
        auto r = call("POST", "/api/reminders",
                      nlohmann::json{{"agent_name", agent}, {"content", content}, {"due_at", 1}}.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, nlohmann::json({{"status", want}}).dump());
    }
    // Counted once after the loop: a single stored row from any of the cases would show.
    EXPECT_EQ(count("reminders"), 0);
}

TEST_F(ReminderRoutes, DatabaseFailuresAnswer500) {
    sql("DROP TABLE reminders");
    struct Case {
        std::string method, path;
        std::optional<std::string> body;
        std::string prefix;
    };
    // Each route puts its own prefix before the database's message. The id abc does not exist,
    // which alone would still be answered as success, so the 500 comes from the missing table.
    for (const auto& c : std::initializer_list<Case>{
             {"GET", "/api/reminders", std::nullopt, "Failed to fetch reminders: "},
             {"POST", "/api/reminders", R"({"agent_name":"Beta","content":"x","due_at":1})",
              "Failed to create reminder: "},
             {"DELETE", "/api/reminders/abc", std::nullopt, "Failed to complete reminder: "},
         }) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.body.starts_with(R"({"status":")" + c.prefix + "no such table")) << r.body;
    }
}

}  // namespace
}  // namespace tarvenix::web
