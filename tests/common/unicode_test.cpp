#include "common/unicode.h"

#include <gtest/gtest.h>

namespace tarvenix::unicode {
namespace {

TEST(Unicode, LowerCaseUsesTheFullMapping) {
    struct Case {
        std::string_view in, want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {"OpenAI", "openai"},
             {"ÄÖÜ ẞ", "äöü ß"},
             {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},  // final sigma by context
             {"İ", "i\u0307"},              // one character becomes two
             {"ǅ", "ǆ"},
             {"", ""},
             {"a\xff", "a\uFFFD"},
         }) {
        EXPECT_EQ(to_lower(in), want) << in;
    }
    EXPECT_EQ(to_upper("whatsapp ß ǆ a\xff"), "WHATSAPP SS Ǆ A\uFFFD");
}

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {"  a b  ", "a b"},
             {"\n\r\t\v\f x \n", "x"},
             {"\u00a0\u3000\u2028x\u0085\u2003", "x"},  // no-break, ideographic, line separator, NEL, em space
             {" \u200bx", "\u200bx"},                   // zero width space is not white space
             {" \n ", ""},
             {"", ""},
         }) {
        EXPECT_EQ(trim(in), want) << in;
    }
}

TEST(Unicode, SplitWhiteSpaceCutsAtRunsOfAnyWhiteSpace) {
    using Pieces = std::vector<std::string_view>;
    struct Case {
        std::string_view in;
        Pieces want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"*/5 * * * *", {"*/5", "*", "*", "*", "*"}},
             {"  a \t\n b  ", {"a", "b"}},
             {"a\u00a0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
             {"a\u200bb", {"a\u200bb"}},  // zero width space is not white space
             {"\xff a\xc3", {"\xff", "a\xc3"}},
             {" \u2003 ", {}},
             {"", {}},
         }) {
        EXPECT_EQ(split_white_space(in), want) << in;
    }
}

}  // namespace
}  // namespace tarvenix::unicode
