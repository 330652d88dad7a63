// Unix seconds of a UTC date and time, by the C library's own calendar.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvenix::testing {

inline std::uint64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{.tm_sec = second,
               .tm_min = minute,
               .tm_hour = hour,
               .tm_mday = day,
               .tm_mon = month - 1,
               .tm_year = year - 1900};
    return static_cast<std::uint64_t>(timegm(&tm));
}

}  // namespace tarvenix::testing
