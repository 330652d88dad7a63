/*
 * Runs tables of inputs and expected answers against the schedule rules: reading intervals and
 * clock bounds, testing a daily window, growing the back-off, and last decide, where these rules
 * meet. The loops use EXPECT, so one wrong row doesn't hide the rows after it, and print the row's
 * input or label to find it by. Only the decide test needs set-up: it fixes the local time zone
 * first and starts each row from a fresh default configuration.
 */
#include "heartbeat/schedule.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "heartbeat/heartbeat_kit.h"

namespace tarvenix::heartbeat {
namespace {

// The short form is a number with m or h; the long form is "every", a number and a unit word, with
// later words ignored. The two don't mix, so "every 5m" is refused. The result is in seconds: "2h"
// gives 2 * 3600 = 7200.
TEST(HeartbeatInterval, ReadsMinutesHoursAndEveryPhrases) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> seconds;
    };
    for (auto [text, seconds] : std::initializer_list<Case>{
             {"30m", 1800},
             {" 15M ", 900},
             {"2h", 7200},
             {"5 m", 300},
             {"+5m", 300},
             {"\u00a010m\u2003", 600},  // Unicode white space around it
             {"every 5 minutes", 300},
             {"every 10 min", 600},
             {"Every 2 Hours", 7200},
             {"every 1 hour please", 3600},
             {"every 5\u00a0minutes", 300},
             {"every\u00a0x", std::nullopt},  // "every " needs the plain space
             {"0m", 0},
             {"30", std::nullopt},
             {"every 5m", std::nullopt},
             {"every 5 m", std::nullopt},
             {"every 5", std::nullopt},
             {"every -5 minutes", std::nullopt},
             {"-5m", std::nullopt},
             {"5s", std::nullopt},
             {"1d", std::nullopt},
             {"2hr", std::nullopt},
             {"m", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
             {"18446744073709551616m", std::nullopt},  // past 64 bits
         }) {
        // A refused text gives nullopt, which is not equal to 0, so "0m" can't be confused with a
        // text that failed to parse.
        EXPECT_EQ(parse_interval(text), seconds) << '"' << text << '"';
    }
}

// White space is not trimmed here, and a plus sign is taken but a minus sign isn't. Since 25:99
// comes back as it stands, a caller can't assume an hour below 24 or a minute below 60.
TEST(HeartbeatInterval, ReadsHourMinuteBoundsWithoutRangeChecks) {
    struct Case {
        std::string_view text;
        std::optional<HourMinute> value;
    };
    for (auto [text, value] : std::initializer_list<Case>{
             {"08:00", HourMinute{8, 0}},
             {"+8:+5", HourMinute{8, 5}},
             {"25:99", HourMinute{25, 99}},
             {"8", std::nullopt},
             {"08:00:00", std::nullopt},
             {"8am", std::nullopt},
             {"", std::nullopt},
             {" 08:00", std::nullopt},
             {"08:", std::nullopt},
             {"-1:00", std::nullopt},
         }) {
        EXPECT_EQ(parse_hhmm(text), value) << '"' << text << '"';
    }
}

// With start later than end, a time is inside if it is at or after start, or at or before end: for
// 22:00-06:00, 23:30 passes the first test, 06:00 the second, 06:01 neither. Equal bounds leave a
// single minute open. A bound that can't be parsed lifts the limit, as the two rows at 03:00 show.
TEST(HeartbeatActiveHours, BoundsAreInclusiveAndMayWrapMidnight) {
    struct Case {
        std::string_view start, end;
        std::uint32_t hour, minute;
        bool inside;
    };
    for (auto [start, end, hour, minute, inside] : std::initializer_list<Case>{
             {"08:00", "22:00", 8, 0, true},
             {"08:00", "22:00", 22, 0, true},
             {"08:00", "22:00", 7, 59, false},
             {"08:00", "22:00", 22, 1, false},
             {"22:00", "06:00", 23, 30, true},
             {"22:00", "06:00", 0, 0, true},
             {"22:00", "06:00", 6, 0, true},
             {"22:00", "06:00", 6, 1, false},
             {"22:00", "06:00", 21, 59, false},
             {"12:00", "12:00", 12, 0, true},
             {"12:00", "12:00", 12, 1, false},
             {"8am", "22:00", 3, 0, true},
             {"08:00", "", 3, 0, true},
         }) {
        EXPECT_EQ(is_within_active_hours(start, end, hour, minute), inside)
            << start << "-" << end << " at " << hour << ":" << minute;
    }
}

// The wait is 30 * 2^(failures - 1) seconds with failures capped at 9: three give 30 * 4 = 120,
// nine give 30 * 256 = 7680. The largest 32-bit count is there because doubling that often without
// the cap would overflow.
TEST(HeartbeatBackoff, DoublesFromThirtySecondsUpToNineFailures) {
    struct Case {
        std::uint32_t failures, seconds;
    };
    for (auto [failures, seconds] : std::initializer_list<Case>{
             {0, 0}, {1, 30}, {2, 60}, {3, 120}, {8, 3840}, {9, 7680}, {12, 7680}, {4294967295u, 7680}}) {
        EXPECT_EQ(backoff_seconds(failures), seconds) << failures;
    }
}

// Every decision a tick makes for one agent, on a machine at +02:00.
TEST(HeartbeatDecision, DueActiveHoursWeekendsAndBackoff) {
    // POSIX zone strings count hours west of Greenwich, so -2 is two hours ahead of UTC, the same
    // offset that the local lambda subtracts.
    testing::TimeZone tz("XYZ-2");
    constexpr std::int64_t kThursday = 1735776000;  // 2025-01-02 00:00 UTC
    constexpr std::int64_t kSaturday = 1735948800;  // 2025-01-04 00:00 UTC
    auto local = [](std::int64_t day, int h, int m) { return day + h * 3600 + m * 60 - 2 * 3600; };
    // Noon on a weekday lies well inside the default hours, even with the longest wait of 1800 +
    // 7680 seconds added, so rows built on t test the interval and the back-off alone.
    const std::int64_t t = local(kThursday, 12, 0);

    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below can't capture anything.
        void (*tweak)(config::HeartbeatConfig&);
        std::int64_t now;
        std::int64_t last;
        std::uint32_t failures;
        Decision want;
    };
    // The rows lean on the defaults: a 30 minute interval, 08:00 to 22:00, weekends allowed, local
    // time.
    auto none = [](config::HeartbeatConfig&) {};
    auto off = [](config::HeartbeatConfig& h) { h.enabled = false; };
    auto bare = [](config::HeartbeatConfig& h) { h.interval = "30"; };
    auto zero = [](config::HeartbeatConfig& h) { h.interval = "0m"; };
    auto no_weekends = [](config::HeartbeatConfig& h) { h.weekends = false; };
    auto utc = [](config::HeartbeatConfig& h) { h.timezone = "uTc"; };
    // At 09:30 local it is 07:30 in UTC, before the window opens, so Run shows that this name
    // isn't taken as UTC.
    auto named = [](config::HeartbeatConfig& h) { h.timezone = "Europe/Paris"; };
    // The window covers the whole day, so only the weekend rule can refuse. Saturday 01:30 local
    // and Friday 23:30 UTC are the same instant: the weekday must come from the same zone as the
    // clock time.
    auto all_day_no_weekends = [](config::HeartbeatConfig& h) {
        h.active_hours_start = "00:00";
        h.active_hours_end = "23:59";
        h.weekends = false;
    };
    auto all_day_no_weekends_utc = [](config::HeartbeatConfig& h) {
        h.active_hours_start = "00:00";
        h.active_hours_end = "23:59";
        h.weekends = false;
        h.timezone = "UTC";
    };
    // A run is due once now - last reaches the interval plus the back-off: after 3 failures 1800 +
    // 120 = 1920 seconds, so 1919 is still early. A zero interval leaves just the back-off to wait
    // for.
    for (const auto& c : std::initializer_list<Case>{
             {"disabled", off, t, 0, 0, Decision::Disabled},
             {"bare number interval", bare, t, 0, 0, Decision::InvalidInterval},
             {"never run", none, t, 0, 0, Decision::Run},
             {"one second early", none, t + 1799, t, 0, Decision::NotDue},
             {"interval passed", none, t + 1800, t, 0, Decision::Run},
             {"3 failures: early", none, t + 1800 + 119, t, 3, Decision::NotDue},
             {"3 failures: back-off passed", none, t + 1800 + 120, t, 3, Decision::Run},
             {"12 failures: early", none, t + 1800 + 7679, t, 12, Decision::NotDue},
             {"12 failures: back-off passed", none, t + 1800 + 7680, t, 12, Decision::Run},
             {"0m right after a run", zero, t, t, 0, Decision::Run},
             {"0m within a back-off", zero, t + 29, t, 1, Decision::NotDue},
             {"07:59 local", none, local(kThursday, 7, 59), 0, 0, Decision::OutsideActiveHours},
             {"08:00 local", none, local(kThursday, 8, 0), 0, 0, Decision::Run},
             {"22:00 local", none, local(kThursday, 22, 0), 0, 0, Decision::Run},
             {"22:01 local", none, local(kThursday, 22, 1), 0, 0, Decision::OutsideActiveHours},
             {"not due wins over outside", none, local(kThursday, 23, 0), local(kThursday, 22, 59), 0,
              Decision::NotDue},
             {"09:30 local is 07:30 UTC", utc, local(kThursday, 9, 30), 0, 0, Decision::OutsideActiveHours},
             {"a zone name means local", named, local(kThursday, 9, 30), 0, 0, Decision::Run},
             {"Saturday without weekends", no_weekends, local(kSaturday, 12, 0), 0, 0, Decision::Weekend},
             {"Saturday with weekends", none, local(kSaturday, 12, 0), 0, 0, Decision::Run},
             {"Thursday without weekends", no_weekends, t, 0, 0, Decision::Run},
             {"Saturday 01:30 local is Friday by UTC", all_day_no_weekends, local(kSaturday, 1, 30), 0, 0,
              Decision::Weekend},
             {"Friday 23:30 UTC", all_day_no_weekends_utc, local(kSaturday, 1, 30), 0, 0, Decision::Run},
         }) {
        auto settings = config::HeartbeatConfig::default_config();
        // Enabling comes before the tweak, or the "disabled" row would be switched on again.
        settings.enabled = true;
        c.tweak(settings);
        EXPECT_EQ(decide(settings, c.now, c.last, c.failures), c.want) << c.what;
    }
}

}  // namespace
}  // namespace tarvenix::heartbeat
