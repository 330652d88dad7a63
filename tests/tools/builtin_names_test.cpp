/*
 * Holds the table of built-in tools to its own rules: unique names of lowercase letters and
 * underscores, printable ASCII descriptions, and an approval sentence that agrees with the
 * approval flag.
 */
#include "tools/builtin_names.h"

#include <set>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

TEST(BuiltinNames, NamesAreUniqueAndOnlyApprovalToolsSayTheyNeedIt) {
    constexpr std::string_view kSentence = "Requires operator approval.";
    std::set<std::string_view> names;
    std::set<std::string_view> approval;
    for (const auto& tool : builtin::kAll) {
        EXPECT_TRUE(names.insert(tool.name).second) << "duplicate " << tool.name;
        for (char c : tool.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << tool.name;
        for (char c : tool.description) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << tool.name;
        EXPECT_EQ(tool.description.ends_with(kSentence), tool.requires_approval) << tool.name;
        // The ends_with check alone would pass a tool that needs no approval but has the sentence
        // in the middle of its description.
        EXPECT_EQ(tool.description.find(kSentence) != std::string_view::npos, tool.requires_approval) << tool.name;
        if (tool.requires_approval) approval.insert(tool.name);
    }
    EXPECT_EQ(approval, (std::set<std::string_view>{"shell", "file_write", "cron_add", "git_operations", "pushover"}));
    EXPECT_EQ(builtin::kAll.front().name, "calculator");
    EXPECT_EQ(builtin::kAll.back().name, "event_callback");
}

}  // namespace
}  // namespace tarvenix::tools
