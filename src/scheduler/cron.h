// The scheduler's own five-field cron dialect (minute, hour, day of month, month, weekday
// 1 = Monday to 7 = Sunday), tested against a time in UTC. Fields are "*", "*/N", a number,
// a range "a-b" or a list of these; no names, no steps on ranges, no "?", "L", "W" or "#".
// Both functions are total: whatever does not fit simply never matches.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvenix::scheduler {

// True when all five fields of `expression` match the minute of `unix_seconds`.
bool cron_matches(std::string_view expression, std::uint64_t unix_seconds);

// True when one field matches `value`.
bool cron_field_matches(std::string_view field, std::uint32_t value);

}  // namespace tarvenix::scheduler
