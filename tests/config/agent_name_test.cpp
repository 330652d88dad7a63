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

}  // namespace
}  // namespace tarvenix::config
