#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", true, "plain"},
             {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
             {"a\xFF"
              "b",
              false, "a" + R + "b"},
             {"\xC3", false, R},  // cut sequence at the end
             {"\xE2\x82"
              "x",
              false, R + "x"},                    // one replacement for the subpart
             {"\xED\xA0\x80", false, R + R + R},  // surrogate
             {"\xC0\xAF", false, R + R},          // overlong
             // Around the eight-byte steps over ASCII runs.
             {"0123456789abcdef\xFF", false, "0123456789abcdef" + R},
             {"0123456\xC3\xA9"
              "9abcdefgh",
              true,
              "0123456\xC3\xA9"
              "9abcdefgh"},
             {"01234567\xC3", false, "01234567" + R},
             {"\xC3\xA9"
              "0123456789abcdef\xED\xA0\x80",
              false,
              "\xC3\xA9"
              "0123456789abcdef" +
                  R + R + R},
         }) {
        EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Utf8, OneBadByteAnywhereInALongAsciiRunIsFound) {
    const std::string run(70, 'a');  // past the 32- and eight-byte steps, with a tail
    for (std::size_t at = 0; at < run.size(); ++at) {
        for (std::string bad : {"\xFF", "\xC3", "\xE2\x82"}) {
            std::string text = run;
            text.replace(at, bad.size(), bad);
            EXPECT_FALSE(utf8::is_valid(text)) << at << " " << bad.size();
        }
        std::string good = run;
        good.replace(at, 2, "\xC3\xA9");
        EXPECT_TRUE(utf8::is_valid(good)) << at;
    }
}

TEST(Utf8, CutsOnCharacterBoundary) {
    std::string s =
        "ab\xC3\xA9"
        "c";  // a b é c
    EXPECT_EQ(utf8::cut(s, 10), s);
    EXPECT_EQ(utf8::cut(s, 3), "ab");
    EXPECT_EQ(utf8::cut(s, 4), "ab\xC3\xA9");
    EXPECT_EQ(utf8::char_count(s), 4u);
    EXPECT_EQ(utf8::take_chars(s, 3), "ab\xC3\xA9");
    EXPECT_EQ(utf8::take_chars(s, 9), s);
}

}  // namespace
}  // namespace tarvenix

namespace tarvenix {
namespace {
TEST(Utf8, DescribesTheFirstFault) {
    EXPECT_EQ(utf8::describe_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8::describe_error("abcd\xE2\x82"), "incomplete utf-8 byte sequence from index 4");
    EXPECT_EQ(utf8::describe_error("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
}
}  // namespace
}  // namespace tarvenix
