// Readable gtest output for the scheduler's records: their compact JSON.
#pragma once

#include <ostream>

#include "scheduler/scheduler_files.h"

namespace tarvenix::scheduler {

inline void PrintTo(const CronJob& v, std::ostream* os) { *os << json::write(v); }
inline void PrintTo(const ScheduledTask& v, std::ostream* os) { *os << json::write(v); }
inline void PrintTo(const RunLog& v, std::ostream* os) { *os << json::write(v); }
inline void PrintTo(const SchedulerData& v, std::ostream* os) { *os << json::write(v); }

}  // namespace tarvenix::scheduler
