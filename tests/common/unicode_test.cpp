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
}

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {"  a b  ", "a b"},
             {"\n\r\t\v\f x \n", "x"},
             {"\u00a0\u3000\u2028x\u0085\u2003", "x"},  // no-break, ideographic, line separator, NEL, em space
             {" \u200bx", "\u200bx"},                     // zero width space is not white space
             {" \n ", ""},
             {"", ""},
         }) {
        EXPECT_EQ(trim(in), want) << in;
    }
}

}  // namespace
}  // namespace tarvenix::unicode
