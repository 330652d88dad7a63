/*
 * Exercises the channel store through its own functions and uses raw SQL for states they do not
 * produce, such as a fixed time stamp or a column of the wrong type. An agent holds at most one
 * channel, which the table enforces with a UNIQUE constraint. The first group builds its rows test
 * by test; the second starts from the same three rows and compares all holders as one string, so a
 * side effect on another row shows too.
 */
#include "db/channels.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class ChannelsTest : public testing::DbTest {
protected:
    // Sorts by id because the tests index into the list and compare it whole, so they must not
    // hang on the order the store returns.
    static std::vector<ChannelRecord> sorted() {
        auto all = *list_channels();
        std::ranges::sort(all, {}, &ChannelRecord::id);
        return all;
    }
};

// last_updated is 0 so that a stamp set by the store is told apart from the value passed in.
ChannelRecord channel(std::string id, std::optional<std::string> agent) {
    return {.id = std::move(id),
            .name = "Support",
            .channel_type = "telegram",
            .config_json = "{}",
            .assigned_agent = std::move(agent),
            .last_updated = 0};
}

TEST_F(ChannelsTest, SaveStampsTheTimeAndKeepsAbsentAgentsNull) {
    EXPECT_TRUE(list_channels()->empty());
    // The outer result says whether the read worked, the inner optional whether the row exists, so
    // a missing channel is a success holding nullopt.
    EXPECT_EQ(*get_channel("tg"), std::nullopt);
    auto before = now();
    for (const auto& c : {channel("tg", std::nullopt), channel("wa", std::nullopt), channel("tg2", "Alpha")}) {
        ASSERT_TRUE(save_channel(c));
    }
    auto tg = *get_channel("tg");
    ASSERT_TRUE(tg);
    EXPECT_EQ(tg->assigned_agent, std::nullopt);
    EXPECT_GE(tg->last_updated, before);
    EXPECT_LE(tg->last_updated, now());
    EXPECT_EQ(list_channels()->size(), 3u);
    EXPECT_EQ(*get_channel("TG"), std::nullopt);
}

TEST_F(ChannelsTest, SaveUpdatesByIdAndRefusesAnAgentHeldElsewhere) {
    ASSERT_TRUE(save_channel(channel("tg", "Alpha")));
    ASSERT_TRUE(save_channel(channel("wa", "Beta")));
    auto edited = channel("tg", "Alpha");
    edited.name = "Renamed";
    edited.config_json = R"({"x":1})";
    ASSERT_TRUE(save_channel(edited));
    // Taken after the edit and compared again at the end, so a refused save may neither alter tg
    // or wa nor leave a new row.
    auto before = sorted();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].name, "Renamed");

    // Taking Beta from wa must fail, not delete wa.
    auto taken = save_channel(channel("tg", "Beta"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "UNIQUE constraint failed: channels.assigned_agent");
    auto fresh = save_channel(channel("new", "Beta"));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(sorted(), before);
}

TEST_F(ChannelsTest, UnassignClearsTheAgentOnlyAndDeleteRemovesTheRow) {
    ASSERT_TRUE(save_channel(channel("tg", "Alpha")));
    ASSERT_TRUE(save_channel(channel("wa", "alpha")));
    // If unassigning also stamped the row, the 42 expected below would be gone.
    sql("UPDATE channels SET last_updated = 42");
    ASSERT_TRUE(unassign_agent_channels("Alpha"));
    ASSERT_TRUE(unassign_agent_channels("Nobody"));
    auto all = sorted();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].assigned_agent, std::nullopt);
    EXPECT_EQ(all[0].last_updated, 42);
    EXPECT_EQ(all[1].assigned_agent, "alpha");

    ASSERT_TRUE(delete_channel("tg"));
    ASSERT_TRUE(delete_channel("tg"));
    EXPECT_EQ(list_channels()->size(), 1u);
}

TEST_F(ChannelsTest, AnUnreadableRowFailsTheReads) {
    // The TEXT column keeps a blob literal as a blob, so the row goes in but cannot be read as
    // text.
    sql("INSERT INTO channels VALUES ('x', 'n', 'telegram', '{}', x'41', 0)");
    auto all = list_channels();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column 4 (assigned_agent) holds BLOB where TEXT is expected");
    EXPECT_FALSE(get_channel("x"));
}

class ChannelAssignment : public testing::DbTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because reset already saves rows.
        DbTest::SetUp();
        reset();
    }
    // c1 held by Alpha, c2 by nobody, c3 by Other; in an order that never has Alpha twice.
    static void reset() {
        // Works from whatever state a case left. If c3 has Alpha, saving c3 as Other releases
        // Alpha and only then does c1 take it; with c1 first the UNIQUE constraint would refuse
        // the save.
        for (auto [id, agent] : {std::pair<std::string, std::optional<std::string>>{"c2", std::nullopt},
                                 {"c3", "Other"},
                                 {"c1", "Alpha"}}) {
            ASSERT_TRUE(save_channel({.id = id,
                                      .name = id,
                                      .channel_type = "telegram",
                                      .config_json = "{}",
                                      .assigned_agent = agent,
                                      .last_updated = 0}));
        }
    }
    // Channel id to agent, "-" for none.
    static std::string holders() {
        auto all = list_channels();
        if (!all) return "list failed: " + all.error().message();
        std::ranges::sort(*all, {}, &ChannelRecord::id);
        std::string out;
        for (const auto& c : *all) out += c.id + "=" + c.assigned_agent.value_or("-") + " ";
        return out;
    }
};

TEST_F(ChannelAssignment, TheAgentEndsWithTheNamedChannelOrNone) {
    struct Case {
        std::optional<std::string> id;
        std::string want;
    };
    // Alpha holds c1 before each case. When the id names no channel the call still succeeds and c1
    // is released, so Alpha ends with nothing; with c3, Other loses its channel and does not get
    // c1 in return.
    for (const auto& [id, want] : std::initializer_list<Case>{
             {std::nullopt, "c1=- c2=- c3=Other "},
             {"   ", "c1=- c2=- c3=Other "},
             {"no-such", "c1=- c2=- c3=Other "},
             {" c2 ", "c1=- c2=- c3=Other "},  // looked up untrimmed
             {"c2", "c1=- c2=Alpha c3=Other "},
             {"c3", "c1=- c2=- c3=Alpha "},  // taken from the other agent
             {"c1", "c1=Alpha c2=- c3=Other "},
         }) {
        reset();
        ASSERT_TRUE(assign_channel_to_agent("Alpha", id)) << id.value_or("(none)");
        EXPECT_EQ(holders(), want) << id.value_or("(none)");
    }
}

TEST_F(ChannelAssignment, AssigningTwiceLeavesOneAssignmentAndKeepsTheRow) {
    ASSERT_TRUE(assign_channel_to_agent("Alpha", "c2"));
    ASSERT_TRUE(assign_channel_to_agent("Alpha", "c2"));
    EXPECT_EQ(holders(), "c1=- c2=Alpha c3=Other ");
    auto row = get_channel("c2");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->name, "c2");
    EXPECT_EQ((*row)->config_json, "{}");
}

TEST_F(ChannelAssignment, ADatabaseFailureIsReturned) {
    // SetUp has already made the database file, so it has to go before a folder can take its path.
    std::filesystem::remove_all(temp_.home() / "data");
    std::filesystem::create_directories(temp_.home() / "data" / "tarvenix.db");  // not a database
    EXPECT_FALSE(assign_channel_to_agent("Alpha", "c1"));
}

}  // namespace
}  // namespace tarvenix::db
