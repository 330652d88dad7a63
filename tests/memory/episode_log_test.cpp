/*
 * Checks how task and outcome pairs are logged in SQLite, read back newest first, grouped into
 * sessions and written as JSON. Rows go in either through record_episode, which sets id and time
 * itself, or by plain SQL, which lets a test choose both and so fix the order. The expected lists
 * then pin which row comes first in a tie. Failure tests break the table or its folder and compare
 * the error text with the database's own.
 */
#include "memory/episode_log.h"

#include <set>
#include <tuple>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "db/db_fixture.h"

namespace tarvenix::memory {
namespace {

class EpisodeLogTest : public db::testing::DbTest {
protected:
    // A row as another writer of the database would store it.
    void row(std::string id, int64_t timestamp, std::string agent, std::string session) {
        // The insert names no columns, so SQLite takes the values by position and wants exactly
        // one for each column. A column added to or moved in the table breaks this helper.
        sql("INSERT INTO episodes VALUES (?, ?, ?, ?, ?, ?)", id, timestamp, agent, session, "task " + id,
            "outcome " + id);
    }
    std::vector<std::string> recent_ids(std::string_view agent, std::string_view session, std::size_t limit) {
        auto got = store_.recent_episodes(agent, session, limit);
        // A failed read is reported here and then becomes an empty list, so a table of cases goes
        // on to its next case.
        EXPECT_TRUE(got) << got.error().message();
        std::vector<std::string> out;
        for (const auto& e : got.value_or(std::vector<Episode>{})) out.push_back(e.id);
        return out;
    }

    SqliteEpisodeStore store_;
};

TEST_F(EpisodeLogTest, RecordedEpisodesReadBackWhole) {
    auto before = unix_seconds_unsigned();
    ASSERT_TRUE(store_.record_episode("Alpha", "web_default", "What is 2+2?", "4"));
    ASSERT_TRUE(store_.record_episode("Alpha", "web_default", "", ""));
    auto after = unix_seconds_unsigned();
    ASSERT_TRUE(store_.flush());

    auto got = store_.recent_episodes("Alpha", "web_default", 10);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    for (const auto& e : *got) {
        EXPECT_EQ(e.id.size(), 36u);
        // In the 8-4-4-4-12 text form of a UUID the version digit stands at index 14, so a 4 here
        // means a random (version 4) id.
        EXPECT_EQ(e.id[14], '4') << e.id;
        EXPECT_GE(e.timestamp, before);
        EXPECT_LE(e.timestamp, after);
        EXPECT_EQ(e.agent_name, "Alpha");
        EXPECT_EQ(e.session_id, "web_default");
        EXPECT_TRUE(e.linked_semantic_ids.empty());
    }
    EXPECT_NE((*got)[0].id, (*got)[1].id);
    // A set, because the order is not fixed: two records made in one second come back in stored
    // order, but if the clock ticks between them the later one comes first.
    std::set<std::pair<std::string, std::string>> exchanges;
    for (const auto& e : *got) exchanges.emplace(e.task, e.outcome);
    EXPECT_EQ(exchanges, (std::set<std::pair<std::string, std::string>>{{"What is 2+2?", "4"}, {"", ""}}));
}

TEST_F(EpisodeLogTest, RecentEpisodesAreNewestFirstWithinOneAgentAndSession) {
    row("old", 100, "Alpha", "s1");
    row("new", 300, "Alpha", "s1");
    row("mid", 200, "Alpha", "s1");
    row("other_session", 400, "Alpha", "s2");
    row("other_agent", 500, "Beta", "s1");
    row("lower_case_agent", 600, "alpha", "s1");
    row("upper_case_session", 700, "Alpha", "S1");
    // One second, three exchanges: they keep the order they were stored in.
    for (auto id : {"tie_first", "tie_second", "tie_third"}) row(id, 800, "Alpha", "ties");
    row("before_ties", 799, "Alpha", "ties");
    // A second whose group is cut by the limit below a newer one; one of it stored late.
    for (auto id : {"early_first", "early_second", "early_third"}) row(id, 850, "Alpha", "cut");
    for (auto id : {"late_first", "late_second"}) row(id, 900, "Alpha", "cut");
    row("early_fourth", 850, "Alpha", "cut");

    struct Case {
        std::string agent, session;
        std::size_t limit;
        std::vector<std::string> want;
    };
    // Limit 3 on "cut" takes both rows of second 900 and then one of the four at 850, the one
    // stored first. With limit 9 all six come, early_fourth last although it was stored after the
    // 900 rows.
    for (const auto& c : std::initializer_list<Case>{
             {"Alpha", "s1", 50, {"new", "mid", "old"}},
             {"Alpha", "s1", 2, {"new", "mid"}},
             {"Alpha", "s1", 0, {}},
             {"Alpha", "s2", 5, {"other_session"}},
             {"Beta", "s1", 5, {"other_agent"}},
             {"alpha", "s1", 5, {"lower_case_agent"}},
             {"Gamma", "s1", 5, {}},
             {"Alpha", "ties", 10, {"tie_first", "tie_second", "tie_third", "before_ties"}},
             {"Alpha", "ties", 2, {"tie_first", "tie_second"}},
             {"Alpha", "cut", 3, {"late_first", "late_second", "early_first"}},
             {"Alpha", "cut", 4, {"late_first", "late_second", "early_first", "early_second"}},
             {"Alpha",
              "cut",
              9,
              {"late_first", "late_second", "early_first", "early_second", "early_third", "early_fourth"}},
         }) {
        EXPECT_EQ(recent_ids(c.agent, c.session, c.limit), c.want) << c.agent << "/" << c.session << "/" << c.limit;
    }
}

// A session takes the timestamp of its first stored row, and the latest such start is listed
// first. web_default is listed even without rows, then at the front; with rows it stands where its
// own first row puts it, as between b (300) and a (100) below.
TEST_F(EpisodeLogTest, SessionsAreOrderedByTheirFirstEpisode) {
    struct Case {
        std::vector<std::tuple<int64_t, std::string, std::string>> rows;  // timestamp, agent, session
        std::vector<std::string> want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{}, {"web_default"}},
             {{{100, "Beta", "x"}}, {"web_default"}},
             // "early" began first, so it comes last however recent its later episodes are.
             {{{100, "Alpha", "early"}, {200, "Alpha", "late"}, {900, "Alpha", "early"}},
              {"web_default", "late", "early"}},
             {{{100, "Alpha", "a"}, {200, "Alpha", "web_default"}, {300, "Alpha", "b"}, {400, "Alpha", "web_default"}},
              {"b", "web_default", "a"}},
             {{{100, "Alpha", "Web_Default"}}, {"web_default", "Web_Default"}},
             // First means first stored: "early" was stored at 900, then back-dated episodes.
             {{{900, "Alpha", "early"}, {100, "Alpha", "early"}, {200, "Alpha", "late"}},
              {"web_default", "early", "late"}},
             // Sessions begun in one second keep the order they were begun in.
             {{{300, "Alpha", "b"}, {300, "Alpha", "a"}, {300, "Alpha", "c"}}, {"web_default", "b", "a", "c"}},
             // The empty id is a session too; other agents' sessions between them change nothing.
             {{{100, "Alpha", ""}, {150, "Beta", "m"}, {200, "Alpha", "z"}, {250, "Beta", "a"}, {300, "Alpha", ""}},
              {"web_default", "z", ""}},
         }) {
        // Ids start again at r0 for each case, and rows left from the case before would add their
        // sessions to this one.
        sql("DELETE FROM episodes");
        int n = 0;
        for (const auto& [ts, agent, session] : c.rows) row("r" + std::to_string(n++), ts, agent, session);
        auto got = store_.list_sessions("Alpha");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want) << c.rows.size();
    }
}

TEST_F(EpisodeLogTest, SessionCountsHoldTheDefaultSessionOnce) {
    struct Case {
        std::vector<std::string> sessions;  // of Alpha's rows, in order
        std::uint64_t want;
    };
    // The default session adds one only when no row names it: a, b and the empty id make three and
    // the default a fourth, while a, web_default, b and Web_Default are four already.
    for (const auto& c : std::initializer_list<Case>{
             {{}, 1},
             {{"web_default", "web_default"}, 1},
             {{"a", "b", "a", ""}, 4},
             {{"a", "web_default", "b", "Web_Default"}, 4},
         }) {
        sql("DELETE FROM episodes");
        int n = 0;
        for (const auto& session : c.sessions) row("r" + std::to_string(n++), 100, "Alpha", session);
        row("other", 100, "Beta", "x");
        EXPECT_EQ(store_.count_sessions("Alpha"), c.want) << c.sessions.size();
    }
    // An id that is not text is not counted, and lists no session at all.
    sql("INSERT INTO episodes VALUES ('blob', 1, 'Alpha', X'00ff', 't', 'o')");
    // The table still holds the last case, so the four are a, web_default, b and Web_Default.
    EXPECT_EQ(store_.count_sessions("Alpha"), 4u);
    EXPECT_FALSE(store_.list_sessions("Alpha"));
}

TEST_F(EpisodeLogTest, DatabaseFailuresAreReturned) {
    // The column takes signed values but an episode's time is unsigned. One such row fails the
    // whole read of its session instead of being skipped; a read of s2 does not meet it.
    row("negative", -5, "Alpha", "s1");
    auto bad_row = store_.recent_episodes("Alpha", "s1", 5);
    ASSERT_FALSE(bad_row);
    EXPECT_NE(bad_row.error().message().find("out of range for an unsigned integer"), std::string::npos)
        << bad_row.error().message();
    EXPECT_TRUE(store_.recent_episodes("Alpha", "s2", 5));

    // With a 64-bit size_t this is 2^64 - 1, beyond the 2^63 - 1 an SQLite integer can hold.
    // Wrapped to a negative number it would mean no limit to SQLite, so an error is expected
    // instead.
    auto too_many = store_.recent_episodes("Alpha", "s2", std::numeric_limits<std::size_t>::max());
    ASSERT_FALSE(too_many);
    EXPECT_NE(too_many.error().message().find("out of range for a signed 64-bit integer"), std::string::npos);

    sql("DROP TABLE episodes");
    auto recorded = store_.record_episode("Alpha", "s1", "t", "o");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message(), "no such table: episodes");
    EXPECT_EQ(store_.recent_episodes("Alpha", "s1", 5).error().message(), "no such table: episodes");
    EXPECT_EQ(store_.list_sessions("Alpha").error().message(), "no such table: episodes");
    EXPECT_EQ(store_.count_sessions("Alpha").error().message(), "no such table: episodes");
    EXPECT_TRUE(store_.flush());

    // A store made after the folder is gone is built without complaint; the failure to open comes
    // out of its first call.
    std::filesystem::remove_all(temp_.home() / "data");
    EXPECT_EQ(SqliteEpisodeStore().record_episode("Alpha", "s1", "t", "o").error().message(),
              "unable to open database file");
}

// An episodes table of an older layout, which start-up leaves as it is: every call reports
// the database's own words.
TEST_F(EpisodeLogTest, AnOldTableWithoutASessionColumnFailsWithTheDatabasesMessage) {
    sql("DROP TABLE episodes");
    sql("CREATE TABLE episodes (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, agent_name TEXT NOT NULL, "
        "task TEXT NOT NULL, outcome TEXT NOT NULL)");
    ASSERT_TRUE(db::init_database());
    EXPECT_EQ(store_.record_episode("Alpha", "s1", "t", "o").error().message(),
              "table episodes has no column named session_id");
    EXPECT_EQ(store_.recent_episodes("Alpha", "s1", 5).error().message(), "no such column: session_id");
    // The message carries the alias used in the listing's query, so renaming next there changes
    // this text.
    EXPECT_EQ(store_.list_sessions("Alpha").error().message(), "no such column: next.session_id");
    EXPECT_EQ(store_.count_sessions("Alpha").error().message(), "no such column: session_id");
}

TEST(SerializeEpisodes, CompactArrayInFieldOrder) {
    EXPECT_EQ(serialize_episodes({}), "[]");
    // Quote, newline and backslash must come out escaped, while ü and ß stay as they are. The
    // second entry shows that zero and empty fields are written, not left out.
    std::vector<Episode> episodes = {
        {"e1", 1700000000, "Alpha", "web_default", "say \"hi\"\n", "Grüße\\", {}},
        {"e2", 0, "Beta", "telegram_42", "", "", {}},
    };
    EXPECT_EQ(serialize_episodes(episodes),
              R"([{"id":"e1","timestamp":1700000000,"agent_name":"Alpha","session_id":"web_default",)"
              R"("task":"say \"hi\"\n","outcome":"Grüße\\","linked_semantic_ids":[]},)"
              R"({"id":"e2","timestamp":0,"agent_name":"Beta","session_id":"telegram_42","task":"","outcome":"",)"
              R"("linked_semantic_ids":[]}])");
}

}  // namespace
}  // namespace tarvenix::memory
