// The machine's figures as Linux tells them in /proc: processor times, the installed memory
// and this process's resident memory. Each reader returns none when its file cannot be read
// or does not hold what it should; the parsers take the file's text, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvenix::platform {

// Processor time spent since boot over all processors, in clock ticks.
struct CpuTimes {
    std::uint64_t busy = 0;   // every state but idle and waiting for I/O
    std::uint64_t total = 0;  // every state
};

// The "cpu" line of /proc/stat.
std::optional<CpuTimes> read_cpu_times();
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);

// The share of busy ticks between two readings, in percent (0 to 100); 0 when no tick passed.
double cpu_load_percent(const CpuTimes& before, const CpuTimes& after);

// MemTotal of /proc/meminfo, in bytes.
std::optional<std::uint64_t> total_memory_bytes();
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

// This process's resident set (the second figure of /proc/self/statm, in pages), in bytes.
std::optional<std::uint64_t> process_resident_bytes();
std::optional<std::uint64_t> parse_statm_resident(std::string_view statm, std::uint64_t page_size);

}  // namespace tarvenix::platform
