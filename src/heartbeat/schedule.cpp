/*
 * Decides whether an agent's heartbeat runs at a given moment. The settings' texts are parsed anew
 * on each call, the interval and back-off are compared with the last run, and then the wall clock
 * is held against the active hours and the weekend rule. An unreadable interval stops the run,
 * while unreadable active hours let it through.
 */
#include "heartbeat/schedule.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "common/whole_number.h"

namespace tarvenix::heartbeat {
namespace {

// Space before the suffix is allowed: "30 m" with unit 60 gives 1800.
std::optional<std::uint64_t> with_suffix(std::string_view text, char suffix, std::uint64_t unit) {
    if (!text.ends_with(suffix)) return std::nullopt;
    auto n = parse_whole_number<std::uint64_t>(unicode::trim(text.substr(0, text.size() - 1)));
    if (!n) return std::nullopt;
    return *n * unit;  // wraps, as unsigned arithmetic does
}

}  // namespace

std::optional<std::uint64_t> parse_interval(std::string_view text) {
    std::string s = unicode::to_lower(unicode::trim(text));
    if (s.empty()) return std::nullopt;
    // The test is for a value being present, so "0m" is accepted as an interval of 0.
    if (auto minutes = with_suffix(s, 'm', 60)) return minutes;
    if (auto hours = with_suffix(s, 'h', 3600)) return hours;
    if (!s.starts_with("every ")) return std::nullopt;
    auto words = unicode::split_white_space(s);
    if (words.size() < 3) return std::nullopt;
    auto n = parse_whole_number<std::uint64_t>(words[1]);
    if (!n) return std::nullopt;
    // The unit is matched by its beginning and later words are ignored: "every 2 hours daily"
    // gives 7200.
    if (words[2].starts_with("min")) return *n * 60;
    if (words[2].starts_with("hour")) return *n * 3600;
    return std::nullopt;
}

std::optional<HourMinute> parse_hhmm(std::string_view text) {
    auto colon = text.find(':');
    // Exactly one colon is required: "9:05" reads as 9 and 5, "9:05:00" does not read.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto hour = parse_whole_number<std::uint32_t>(text.substr(0, colon));
    auto minute = parse_whole_number<std::uint32_t>(text.substr(colon + 1));
    if (!hour || !minute) return std::nullopt;
    return HourMinute{*hour, *minute};
}

bool is_within_active_hours(std::string_view start, std::string_view end, std::uint32_t hour, std::uint32_t minute) {
    auto from = parse_hhmm(start);
    auto to = parse_hhmm(end);
    if (!from || !to) return true;
    std::uint32_t s = from->hour * 60 + from->minute;
    std::uint32_t e = to->hour * 60 + to->minute;
    std::uint32_t t = hour * 60 + minute;
    // For 22:00 to 06:00, s is 1320 and e is 360: 23:30 (1410) is inside, 12:00 (720) is not.
    // Equal bounds leave a single minute.
    if (e < s) return t >= s || t <= e;
    return s <= t && t <= e;
}

std::uint32_t backoff_seconds(std::uint32_t failures) {
    if (failures == 0) return 0;
    // One failure gives 30, three give 120, nine or more 7680. The cap also keeps the shift within
    // 32 bits.
    return std::uint32_t{30} << std::min<std::uint32_t>(failures - 1, 8);
}

CalendarTime calendar_time(std::int64_t unix_seconds, std::string_view timezone) {
    auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    bool ok;
    if (unicode::to_lower(timezone) == "utc") {
        ok = gmtime_r(&t, &tm) != nullptr;
    } else {
        tzset();  // localtime_r alone may keep a TZ read before it changed
        ok = localtime_r(&t, &tm) != nullptr;
    }
    // A time the library cannot convert yields the defaults, Sunday 00:00, which decide tests like
    // any other.
    if (!ok) return {};
    return {static_cast<std::uint32_t>(tm.tm_hour), static_cast<std::uint32_t>(tm.tm_min), tm.tm_wday};
}

// The first test that fails names the decision, so an agent that is not due is reported as such
// even at a weekend.
Decision decide(const config::HeartbeatConfig& settings, std::int64_t now, std::int64_t last_run,
                std::uint32_t failures) {
    if (!settings.enabled) return Decision::Disabled;
    auto interval = parse_interval(settings.interval);
    if (!interval) return Decision::InvalidInterval;
    auto last = static_cast<std::uint64_t>(last_run);
    // With a last run at 1000, an interval of 300 and two failures, the agent is due from 1360 on.
    if (last != 0 && static_cast<std::uint64_t>(now) < last + *interval + backoff_seconds(failures)) {
        return Decision::NotDue;
    }
    auto clock = calendar_time(now, settings.timezone);
    if (!is_within_active_hours(settings.active_hours_start, settings.active_hours_end, clock.hour, clock.minute)) {
        return Decision::OutsideActiveHours;
    }
    if (!settings.weekends && (clock.weekday == 0 || clock.weekday == 6)) return Decision::Weekend;
    return Decision::Run;
}

}  // namespace tarvenix::heartbeat
