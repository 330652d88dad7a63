#include "config/agent_name.h"

#include <gtest/gtest.h>

namespace tarvenix::config {
namespace {

TEST(AgentName, AcceptsTrimmedLettersDigitsDashUnderscore) {
    struct Case {
        std::string_view input, name;
    };
    for (auto [input, name] : {Case{"Alpha", "Alpha"}, Case{"  Alpha\t", "Alpha"}, Case{"agent-2_b", "agent-2_b"},
                               Case{"\u00a0Grüße\u3000", "Grüße"}, Case{"代理", "代理"}, Case{"x\u00b2", "x\u00b2"},
                               Case{"\u2167", "\u2167"}}) {
        auto got = validate_agent_name(input);
        ASSERT_TRUE(got) << input;
        EXPECT_EQ(*got, name);
    }
}

TEST(AgentName, RefusesEmptyAndEveryPathOrSeparatorCharacter) {
    for (std::string_view input : {"", "   ", "\u2003"}) {
        auto got = validate_agent_name(input);
        ASSERT_FALSE(got) << input;
        EXPECT_EQ(got.error().message(), kAgentNameEmpty);
    }
    using namespace std::string_literals;
    for (std::string input : {"."s, ".."s, "a/b"s, "a\\b"s, "a b"s, "a.b"s, "a\0b"s, "a:b"s, "\xff"s, "a\xc3"s}) {
        auto got = validate_agent_name(input);
        ASSERT_FALSE(got) << input;
        EXPECT_EQ(got.error().message(), kAgentNameInvalid);
    }
}

// Counted in bytes after trimming, as a file name's limit counts.
TEST(AgentName, RefusesANameNoFileNameCouldHold) {
    std::string longest(kMaxAgentNameBytes, 'a');
    EXPECT_EQ(validate_agent_name(" " + longest + "\t").value_or(""), longest);
    std::string two_byte_letters;
    for (size_t i = 0; i <= kMaxAgentNameBytes / 2; ++i) two_byte_letters += "\u00e9";
    for (const std::string& input : {longest + "a", two_byte_letters, std::string(300, 'a')}) {
        auto got = validate_agent_name(input);
        ASSERT_FALSE(got) << input.size();
        EXPECT_EQ(got.error().message(), kAgentNameTooLong);
    }
}

}  // namespace
}  // namespace tarvenix::config
