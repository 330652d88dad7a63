#include "common/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvenix {
namespace {

TEST(Log, RecordsCarryTheirTargetAndReachTheCapture) {
    testing::LogCapture capture;
    auto agent = log::get("tarvenix::agent");
    EXPECT_EQ(agent, log::get("tarvenix::agent"));
    agent->warn("Plan refused for {}", "Alpha");
    log::get("tarvenix::heartbeat")->debug("tick");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "tarvenix::agent");
    EXPECT_EQ(records[0].message, "Plan refused for Alpha");
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "tick"));
}

}  // namespace
}  // namespace tarvenix
