/*
 * Feeds the text parsers fixed samples of the kernel's figures, checks the load arithmetic between
 * two readings, then takes live readings and holds them against sysinfo and against memory the
 * test itself allocates. A parser gives no value for text it cannot use, rather than zero.
 */
#include "platform/system_stats.h"

#include <sys/sysinfo.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace tarvenix::platform {
namespace {

// In the first sample busy is 100 + 20 + 30 + 6 + 7 + 8 = 171, and idle 400 and iowait 50 bring
// the total to 621. Four figures are enough, three are not.
TEST(SystemStats, ParsesTheCpuLine) {
    struct Case {
        std::string_view text;
        std::optional<CpuTimes> want;
    };
    // user nice system idle iowait irq softirq steal guest guest_nice: guest time is inside
    // user already, idle and iowait are not busy.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {"cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n", CpuTimes{171, 621}},
             {"cpu 5 0 5 90\n", CpuTimes{10, 100}},
             {"cpu0 1 2 3 4 5 6 7 8\n", std::nullopt},
             {"cpu  1 2 3\n", std::nullopt},
             {"intr 1 2 3 4 5\n", std::nullopt},
             {"", std::nullopt},
         }) {
        auto got = parse_cpu_times(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (got) {
            EXPECT_EQ(got->busy, want->busy) << text;
            EXPECT_EQ(got->total, want->total) << text;
        }
    }
}

// In the first case 30 of 100 ticks were busy, so 30 percent. When the total has not grown there
// is nothing to divide by, and the answer is 0.
TEST(SystemStats, LoadIsTheBusyShareBetweenReadings) {
    struct Case {
        CpuTimes before, after;
        double want;
    };
    for (const auto& [before, after, want] : std::initializer_list<Case>{
             {{100, 1000}, {130, 1100}, 30.0},
             {{100, 1000}, {200, 1100}, 100.0},
             {{100, 1000}, {100, 1000}, 0.0},  // no tick passed
             {{100, 1000}, {90, 900}, 0.0},    // counters went back
         }) {
        EXPECT_DOUBLE_EQ(cpu_load_percent(before, after), want) << before.busy << "/" << after.busy;
    }
}

// MemTotal need not come first but must be in kB, of 1024 bytes each. The resident size is the
// second figure of statm, in pages: 1300 of 4096 bytes.
TEST(SystemStats, ParsesMemTotalAndResidentPages) {
    EXPECT_EQ(parse_meminfo_total("MemTotal:       16318412 kB\nMemFree:  1 kB\n"), 16318412ull * 1024);
    EXPECT_EQ(parse_meminfo_total("MemFree:  1 kB\nMemTotal: 2048 kB"), 2048ull * 1024);
    EXPECT_EQ(parse_meminfo_total("MemFree:  1 kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo_total("MemTotal: 2048 MB\n"), std::nullopt);
    EXPECT_EQ(parse_statm_resident("52000 1300 700 200 0 3000 0\n", 4096), 1300ull * 4096);
    EXPECT_EQ(parse_statm_resident("52000\n", 4096), std::nullopt);
}

TEST(SystemStats, LiveFiguresAgreeWithTheKernel) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    EXPECT_EQ(total_memory_bytes(), static_cast<std::uint64_t>(info.totalram) * info.mem_unit);

    auto cpu = read_cpu_times();
    ASSERT_TRUE(cpu);
    EXPECT_GT(cpu->total, 0u);
    EXPECT_LE(cpu->busy, cpu->total);

    // Touching 64 MiB makes it resident; the virtual size (statm's first figure) would grow
    // without touching.
    auto before = process_resident_bytes();
    ASSERT_TRUE(before);
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    auto block = std::make_unique<char[]>(kBytes);
    std::memset(block.get(), 1, kBytes);
    auto after = process_resident_bytes();
    ASSERT_TRUE(after);
    // Only 48 of the 64 MiB are demanded, since other pages of the process may leave memory
    // between the readings.
    EXPECT_GE(*after, *before + kBytes * 3 / 4);
    EXPECT_LT(*after, *total_memory_bytes());
    // Reading the block after the measurement keeps its contents in use, so the fill is not
    // optimized away.
    volatile char keep = block[kBytes - 1];
    (void)keep;
}

}  // namespace
}  // namespace tarvenix::platform
