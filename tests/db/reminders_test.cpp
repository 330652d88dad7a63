/*
 * Adds reminders for several agents, lists the pending ones and completes them, checking order,
 * filtering and stored status. The ids returned by add_reminder are what the later completion
 * calls and record comparisons use. Completed reminders leave the pending lists but stay in the
 * table. The last test covers empty tables and a due time of the wrong type.
 */
#include "db/reminders.h"

#include <regex>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class RemindersTest : public testing::DbTest {};

// Reduces a list to its contents so that order can be compared without the generated ids. The
// result must hold a value, since it is not checked here.
std::vector<std::string> contents(const Result<std::vector<Reminder>>& list) {
    std::vector<std::string> out;
    for (const auto& r : *list) out.push_back(r.content);
    return out;
}

TEST_F(RemindersTest, PendingRemindersComeEarliestFirstUntilCompleted) {
    // The due times are added out of order as 2000000000, -5, 1000 and 10, so the full list must
    // come back as past, lower-case agent, beta, later. A negative time is valid and sorts first.
    auto later = add_reminder("Alpha", "later", 2'000'000'000);
    auto past = add_reminder("Alpha", "past", -5);
    auto beta = add_reminder("Beta", "beta", 1'000);
    auto lower = add_reminder("alpha", "lower-case agent", 10);
    ASSERT_TRUE(later && past && beta && lower);
    // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(*later, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *later;
    EXPECT_NE(*later, *past);

    auto alpha = list_pending_reminders_for_agent("Alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(*alpha, (std::vector<Reminder>{{*past, "Alpha", "past", -5, "pending"},
                                             {*later, "Alpha", "later", 2'000'000'000, "pending"}}));
    EXPECT_EQ(contents(list_pending_reminders()),
              (std::vector<std::string>{"past", "lower-case agent", "beta", "later"}));

    ASSERT_TRUE(complete_reminder(*past));
    // Completing a reminder twice, or completing an unknown id, succeeds and changes nothing.
    ASSERT_TRUE(complete_reminder(*past));
    ASSERT_TRUE(complete_reminder("no-such-id"));
    EXPECT_EQ(contents(list_pending_reminders_for_agent("Alpha")), std::vector<std::string>{"later"});
    EXPECT_EQ(contents(list_pending_reminders()), (std::vector<std::string>{"lower-case agent", "beta", "later"}));
    auto db = open_database();
    EXPECT_EQ(*db->query(
                  "SELECT status FROM reminders WHERE id = ?1", [](Row& r) { return r.text(0); }, *past),
              std::vector<std::string>{"completed"});
}

TEST_F(RemindersTest, NothingPendingAndUnreadableRows) {
    EXPECT_TRUE(list_pending_reminders()->empty());
    EXPECT_TRUE(list_pending_reminders_for_agent("Alpha")->empty());
    // This text cannot be converted to a number, so it is stored as TEXT and the typed read of
    // due_at rejects it.
    sql("INSERT INTO reminders VALUES ('r', 'Alpha', 'c', '2025-01-01', 'pending')");
    auto list = list_pending_reminders();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "column 3 (due_at) holds TEXT where INTEGER is expected");
}

}  // namespace
}  // namespace tarvenix::db
