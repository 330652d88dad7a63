// The current time as the program stores it: Unix seconds, on the installed environment's clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/os.h"

namespace tarvenix {

inline std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(os::current().now().time_since_epoch()).count();
}

// For the records that keep times unsigned; a clock before 1970 counts as 0.
inline std::uint64_t unix_seconds_unsigned() {
    auto secs = unix_seconds();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tarvenix
