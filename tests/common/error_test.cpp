/*
 * Checks the two ways of adding text to an error: prefixed() joins it into one message, while
 * context() keeps the earlier error as a cause for report() to list.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

TEST(Error, PrefixFlattensAndContextChains) {
    Error base("disk full");
    EXPECT_EQ(base.prefixed("Failed to save skill: ").message(), "Failed to save skill: disk full");
    EXPECT_EQ(base.report(), "disk full");

    auto one = base.context("Failed to write config");
    EXPECT_EQ(one.message(), "Failed to write config");
    EXPECT_EQ(one.report(), "Failed to write config\n\nCaused by:\n    disk full");

    // With two causes report() numbers them from 0, outermost first; a lone cause gets no number.
    auto two = one.context("Start-up failed");
    EXPECT_EQ(two.report(), "Start-up failed\n\nCaused by:\n    0: Failed to write config\n    1: disk full");
}

}  // namespace
}  // namespace tarvenix
