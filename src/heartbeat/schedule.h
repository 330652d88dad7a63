// When an agent's heartbeat is due and allowed: its interval, the back-off after failed runs,
// its active hours and its weekend rule. Pure functions of the settings and the time given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.h"

namespace tarvenix::heartbeat {

// "30m", "2h", "every 5 minutes", "every 1 hour": seconds; none for any other text.
std::optional<std::uint64_t> parse_interval(std::string_view text);

struct HourMinute {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const HourMinute&) const = default;
};

// "HH:MM" as two unsigned numbers, unchecked against the clock's ranges ("25:99" reads).
std::optional<HourMinute> parse_hhmm(std::string_view text);

// Both bounds inclusive; an end before the start spans midnight. A bound that does not read
// counts as always inside.
bool is_within_active_hours(std::string_view start, std::string_view end, std::uint32_t hour, std::uint32_t minute);

// 0 without failures, else 30 s doubled per further failure up to 7680 s.
std::uint32_t backoff_seconds(std::uint32_t failures);

// The wall clock the active-hours and weekend tests read.
struct CalendarTime {
    std::uint32_t hour = 0;    // 0-23
    std::uint32_t minute = 0;  // 0-59
    int weekday = 0;           // 0 Sunday ... 6 Saturday
};

// `unix_seconds` on the clock the setting chooses: UTC for "utc" in any case, else the C
// library's local time (TZ respected).
CalendarTime calendar_time(std::int64_t unix_seconds, std::string_view timezone);

enum class Decision { Disabled, InvalidInterval, NotDue, OutsideActiveHours, Weekend, Run };

// One agent at one tick. `last_run` 0 means never run since the process started.
Decision decide(const config::HeartbeatConfig& settings, std::int64_t now, std::int64_t last_run,
                std::uint32_t failures);

}  // namespace tarvenix::heartbeat
