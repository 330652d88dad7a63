#include "scheduler/cron.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "support/utc_time.h"

namespace tarvenix::scheduler {
namespace {

using testing::utc;

// The expression that names exactly the minute of `t`, fields from the C library.
std::string exact_expression(std::uint64_t t) {
    auto secs = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    int weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    return std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " " + std::to_string(tm.tm_mday) + " " +
           std::to_string(tm.tm_mon + 1) + " " + std::to_string(weekday);
}

TEST(CronMatches, TheDialectFieldByField) {
    struct Case {
        std::string_view expression;
        std::uint64_t time;
        bool want;
    };
    // 2024-01-01 is a Monday.
    const auto mon = utc(2024, 1, 1, 12, 30);
    for (const auto& [expression, time, want] : std::initializer_list<Case>{
             // Every field "*"; white space of any kind and amount around and between fields.
             {"* * * * *", 0, true},
             {"* * * * *", utc(2024, 2, 29, 13, 37, 59), true},
             {"  *\t*   * *\n*  ", mon, true},
             {"*\u00a0*\u3000* *\u2003*", mon, true},
             {"*\u200b* * * *", mon, false},  // zero width space joins two fields into one

             // Each field on its own.
             {"30 * * * *", utc(2024, 1, 1, 12, 30, 59), true},
             {"30 * * * *", utc(2024, 1, 1, 12, 31), false},
             {"* 14 * * *", utc(2024, 1, 1, 14, 5), true},
             {"* 14 * * *", utc(2024, 1, 1, 15, 5), false},
             {"* * 15 * *", utc(2024, 3, 15), true},
             {"* * 15 * *", utc(2024, 3, 16), false},
             {"* * * 6 *", utc(2024, 6, 30), true},
             {"* * * 6 *", utc(2024, 7, 1), false},

             // The epoch: minute 0, hour 0, day 1, month 1, Thursday.
             {"0 0 1 1 4", 0, true},
             {"0 0 1 1 3", 0, false},

             // Weekdays run Monday = 1 to Sunday = 7; there is no 0.
             {"* * * * 1", mon, true},
             {"* * * * 7", utc(2024, 1, 7), true},
             {"* * * * 0", utc(2024, 1, 7), false},
             {"* * * * 1-5", utc(2024, 1, 5), true},
             {"* * * * 1-5", utc(2024, 1, 6), false},
             {"* * * * 0-7", utc(2024, 1, 6), true},

             // Day of month and weekday must both hold.
             {"* * 13 * 5", utc(2024, 9, 13), true},    // Friday the 13th
             {"* * 13 * 5", utc(2024, 10, 13), false},  // a Sunday
             {"* * 13 * 5", utc(2024, 9, 20), false},   // a Friday, not the 13th
             {"* * 1 * 1", utc(2024, 1, 8), false},

             // Steps count from 0, not from the field's first value.
             {"*/15 * * * *", utc(2024, 1, 1, 9, 45), true},
             {"*/15 * * * *", utc(2024, 1, 1, 9, 0), true},
             {"*/15 * * * *", utc(2024, 1, 1, 9, 10), false},
             {"* * */2 * *", utc(2024, 1, 30), true},
             {"* * */2 * *", utc(2024, 1, 1), false},
             {"* * */2 * *", utc(2024, 1, 31), false},
             {"* * * */3 *", utc(2024, 3, 1), true},
             {"* * * */3 *", utc(2024, 12, 1), true},
             {"* * * */3 *", utc(2024, 4, 1), false},
             {"* * * * */2", utc(2024, 1, 2), true},   // Tuesday
             {"* * * * */2", utc(2024, 1, 7), false},  // Sunday, 7
             {"*/+5 * * * *", utc(2024, 1, 1, 0, 10), true},
             {"*/0 * * * *", utc(2024, 1, 1, 0, 0), false},
             {"*/ * * * *", utc(2024, 1, 1, 0, 0), false},
             {"1-30/5 * * * *", utc(2024, 1, 1, 0, 5), false},  // no step on a range
             {"5/5 * * * *", utc(2024, 1, 1, 0, 5), false},     // nor on a number

             // Ranges include both ends; values outside a field's range never occur.
             {"10-20 * * * *", utc(2024, 1, 1, 0, 10), true},
             {"10-20 * * * *", utc(2024, 1, 1, 0, 20), true},
             {"10-20 * * * *", utc(2024, 1, 1, 0, 21), false},
             {"* 20-30 * * *", utc(2024, 1, 1, 23, 0), true},
             {"5-1 * * * *", utc(2024, 1, 1, 0, 3), false},
             {"1-2-3 * * * *", utc(2024, 1, 1, 0, 2), false},
             {"75 * * * *", utc(2024, 1, 1, 1, 15), false},

             // Lists mix every form; an empty piece matches nothing.
             {"0,*/20,45-50 * * * *", utc(2024, 1, 1, 0, 40), true},
             {"0,*/20,45-50 * * * *", utc(2024, 1, 1, 0, 47), true},
             {"0,*/20,45-50 * * * *", utc(2024, 1, 1, 0, 41), false},
             {"*/0,5 * * * *", utc(2024, 1, 1, 0, 5), true},
             {"*/0,5 * * * *", utc(2024, 1, 1, 0, 0), false},
             {"1,,3 * * * *", utc(2024, 1, 1, 0, 3), true},
             {"1,,3 * * * *", utc(2024, 1, 1, 0, 2), false},
             {"*/5,7 * * * *", utc(2024, 1, 1, 0, 7), true},

             // Numbers: one leading "+", leading zeros, nothing else.
             {"+5 * * * *", utc(2024, 1, 1, 0, 5), true},
             {"05 * * * *", utc(2024, 1, 1, 0, 5), true},
             {"-5 * * * *", utc(2024, 1, 1, 0, 5), false},
             {"5- * * * *", utc(2024, 1, 1, 0, 5), false},
             {"++5 * * * *", utc(2024, 1, 1, 0, 5), false},
             {"4294967296 * * * *", utc(2024, 1, 1, 0, 0), false},

             // No names and no special characters.
             {"* * * JAN *", utc(2024, 1, 1), false},
             {"* * * * MON", mon, false},
             {"* * ? * *", mon, false},
             {"* * L * *", utc(2024, 1, 31), false},
             {"* * 1W * *", mon, false},
             {"* * * * 1#1", mon, false},
             {"@daily", mon, false},

             // Exactly five fields.
             {"0 12 * * * *", utc(2024, 1, 1, 12, 0), false},
             {"* * * *", mon, false},
             {"", mon, false},

             // Month ends and leap years: 2000 and 2024 are leap years, 2100 is not.
             {"0 0 29 2 *", utc(2024, 2, 29), true},
             {"0 0 29 2 *", utc(2000, 2, 29), true},
             {"0 0 29 2 *", utc(2100, 3, 1), false},
             {"0 0 1 3 *", utc(2100, 3, 1), true},
             {"0 0 1 3 *", utc(2024, 3, 1), true},
             {"* * 31 12 *", utc(2024, 12, 31, 23, 59), true},  // day 366
             {"* * 1 1 *", utc(2025, 1, 1), true},
             {"* * 31 * *", utc(2024, 4, 30), false},
             {"* * 1 5 *", utc(2024, 5, 1), true},
             {"* * 28 2 *", utc(2023, 2, 28), true},
             {"* * 1 3 *", utc(2023, 3, 1), true},
             {"* * 31 12 *", utc(1999, 12, 31), true},
             {"* * 1 1 6", utc(2000, 1, 1), true},
         }) {
        EXPECT_EQ(cron_matches(expression, time), want) << '"' << expression << "\" at " << time;
    }
}

TEST(CronMatches, NumbersUpToThirtyTwoBits) {
    struct Case {
        std::string_view field;
        std::uint32_t value;
        bool want;
    };
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [field, value, want] : std::initializer_list<Case>{
             {"4294967295", kMax, true},
             {"+4294967295", kMax, true},
             {"0004294967295", kMax, true},
             {"4294967296", 0, false},
             {"99999999999999999999", 0, false},
             {"0-4294967295", kMax, true},
             {"0-4294967296", 7, false},
             {"*/4294967295", kMax, true},
             {"+", 0, false},
             {"", 0, false},
             {",", 0, false},
             {"-", 0, false},
             {"0", 0, true},
         }) {
        EXPECT_EQ(cron_field_matches(field, value), want) << '"' << field << "\" " << value;
    }
}

// Against the C library's calendar: about once a day from 1970 to past 2400, the expression of
// one minute matches that minute and not the minute before or the day after.
TEST(CronMatches, AgreesWithTheCalendarOfTheCLibrary) {
    const std::uint64_t end = utc(2405, 1, 1);
    for (std::uint64_t t = 0; t < end; t += 86400 + 3 * 3600 + 7 * 60 + 11) {
        auto expression = exact_expression(t);
        ASSERT_TRUE(cron_matches(expression, t)) << expression << " at " << t;
        if (t >= 60) {
            ASSERT_FALSE(cron_matches(expression, t - 60)) << expression << " at " << t - 60;
        }
        ASSERT_FALSE(cron_matches(expression, t + 86400)) << expression << " at " << t + 86400;
    }
}

// Every 400 years the calendar and the weekdays repeat, so far times answer as near ones do,
// and at once: the largest time is fine too.
TEST(CronMatches, FarTimesAnswerLikeTheirPlaceInTheCycle) {
    constexpr std::uint64_t kCycle = std::uint64_t{146097} * 86400;
    const auto t = utc(2024, 2, 29, 6, 30);
    const auto expression = exact_expression(t);
    for (std::uint64_t cycles : {std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1'000'000'000}}) {
        EXPECT_TRUE(cron_matches(expression, t + cycles * kCycle)) << cycles;
        EXPECT_FALSE(cron_matches(expression, t + cycles * kCycle + 86400)) << cycles;
    }
    constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(cron_matches("* * * * *", kLast));
    EXPECT_TRUE(cron_matches(exact_expression(kLast % kCycle), kLast));
}

}  // namespace
}  // namespace tarvenix::scheduler
