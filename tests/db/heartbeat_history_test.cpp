/*
 * Writes heartbeat entries through the store and checks both the records it reads back and the raw
 * columns underneath. Each test starts with the fixture's empty tables, and entry() builds records
 * that differ only in id and timestamp. Rows the insert function would not produce are planted
 * with sql(), then read through the normal list call. Errors are compared by exact message, so a
 * change in wording or in column order breaks these tests.
 */
#include "db/heartbeat_history.h"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class HeartbeatHistoryTest : public testing::DbTest {};

// Only the id, which must be unique, and the timestamp, which sets the list order, vary between
// entries. Everything else is a plain successful run with its optional fields absent.
HeartbeatHistoryEntry entry(std::string id, uint64_t timestamp) {
    return {.id = std::move(id),
            .agent_name = "Alpha",
            .timestamp = timestamp,
            .duration_ms = 1500,
            .prompt = "Anything to do?",
            .response = "HEARTBEAT_OK",
            .action_taken = false,
            .token_usage_prompt = std::nullopt,
            .token_usage_completion = std::nullopt,
            .success = true,
            .error_message = std::nullopt};
}

TEST_F(HeartbeatHistoryTest, EntriesRoundTripWithAbsentFieldsAsNull) {
    auto plain = entry("a", 100);
    auto full = entry("b", 200);
    full.action_taken = true;
    full.token_usage_prompt = 12;
    full.token_usage_completion = 34;
    full.success = false;
    full.error_message = "model timed out";
    ASSERT_TRUE(insert_heartbeat_history(plain));
    ASSERT_TRUE(insert_heartbeat_history(full));
    // The list runs newest first, so full at 200 comes before plain at 100, the reverse of the
    // insertion order.
    EXPECT_EQ(*list_heartbeat_history(100), (std::vector<HeartbeatHistoryEntry>{full, plain}));

    auto db = open_database();
    // Reading typeof() shows that absent fields are stored as real NULLs and not as 0 or empty
    // text. Ordering by id puts "a", the plain entry, first.
    auto stored = db->query(
        "SELECT action_taken, success, typeof(token_usage_prompt), typeof(token_usage_completion), "
        "typeof(error_message) FROM heartbeat_history ORDER BY id",
        [](Row& r) { return fmt::format("{} {} {} {} {}", r.int64(0), r.int64(1), r.text(2), r.text(3), r.text(4)); });
    EXPECT_EQ(*stored, (std::vector<std::string>{"0 1 null null null", "1 0 integer integer text"}));

    // A second insert under the same id is refused and does not replace the stored entry.
    auto again = insert_heartbeat_history(plain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: heartbeat_history.id");
}

TEST_F(HeartbeatHistoryTest, OnlyAStoredOneIsTrue) {
    // The values go in by column position: the 2 is action_taken, which must read as false, and
    // the later 1 is success, which reads as true.
    sql("INSERT INTO heartbeat_history VALUES ('x', 'Alpha', 1, 0, 'p', 'r', 2, NULL, NULL, 1, NULL)");
    auto list = *list_heartbeat_history(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].action_taken);
    EXPECT_TRUE(list[0].success);
}

TEST_F(HeartbeatHistoryTest, TheLimitKeepsTheNewest) {
    // 37 and 150 share no factor, so the timestamps are 0 to 149, once each, in scrambled order:
    // 0, 37, 74, 111, 148, 35 and so on. The newest 100 are therefore 149 down to 50, whatever
    // order they were stored in.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert_heartbeat_history(entry(fmt::format("e{}", i), (i * 37) % 150)));
    auto newest = *list_heartbeat_history(100);
    ASSERT_EQ(newest.size(), 100u);
    for (size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(newest[i].timestamp, 149 - i);
    EXPECT_TRUE(list_heartbeat_history(0)->empty());
}

TEST_F(HeartbeatHistoryTest, ValuesOutsideTheSignedRangeFail) {
    constexpr auto too_big = std::numeric_limits<uint64_t>::max();
    auto insert = insert_heartbeat_history(entry("big", too_big));
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().message(),
              "Cannot bind parameter 3: 18446744073709551615 is out of range for a signed 64-bit integer");
    EXPECT_EQ(count("heartbeat_history"), 0);
    // The limit is bound as a parameter too, so it meets the same range check as a timestamp.
    auto limit = list_heartbeat_history(too_big);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().message(),
              "Cannot bind parameter 1: 18446744073709551615 is out of range for a signed 64-bit integer");

    ASSERT_TRUE(insert_heartbeat_history(entry("ok", 5)));
    sql("INSERT INTO heartbeat_history VALUES ('neg', 'Other', -1, 0, 'p', 'r', 0, NULL, NULL, 1, NULL)");
    // One unreadable row fails the whole list, even though the "ok" row is fine. The message
    // counts columns from 0, while the bind messages above count parameters from 1.
    auto list = list_heartbeat_history(100);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "column 2 (timestamp) holds -1, out of range for an unsigned integer");
}

}  // namespace
}  // namespace tarvenix::db
