/*
 * Checks the text that Writer and append_string produce, mostly against literals. String escaping
 * is also compared with nlohmann::json's own dump, byte for byte, over many positions. Output is
 * appended to a fresh string, so the result is exactly what one call wrote.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace tarvenix::json {
namespace {

std::string quoted(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

TEST(Writer, StringEscapesAreTheFewestPossible) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // The explicit length 3 keeps the leading NUL, at which a plain literal would end. The 0xff
    // literal is split before b because b is a hex digit and would join the escape.
    for (auto [in, want] : std::initializer_list<Case>{
             {"plain", R"("plain")"},
             {"q\"b\\", R"("q\"b\\")"},
             {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
             {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
             {"/ \x7f é €", "\"/ \x7f é €\""},  // solidus, DEL and non-ASCII unchanged
             {"a\xff"
              "b",
              "\"a\xEF\xBF\xBD"
              "b\""},  // not UTF-8: replaced, never invalid output
         }) {
        EXPECT_EQ(quoted(in), want) << want;
    }
}

// Every place of one or two bytes to escape within and across eight-byte words, among
// neighbours that a borrow between bytes could mistake for one (a space, "#", "]", DEL, é).
TEST(Writer, StringEscapesAtEveryPlaceOfAWord) {
    constexpr std::string_view kEscaped[] = {"\"", "\\", "\n", std::string_view("\x00", 1), "\x1f", "\t"};
    // These 8 bytes fill one word, and a length of 19 makes two words plus three bytes, so the
    // tail is covered too. # (0x23) and ] (0x5D) sit one above the quote and the backslash, and
    // space (0x20) one above the last control character.
    constexpr std::string_view kFiller =
        " #]\x7f\xC3\xA9"
        "a!";
    constexpr std::size_t kLength = 19;
    auto filler = [&](std::size_t length) {
        std::string s;
        while (s.size() < length) s += kFiller;
        s.resize(length);
        return s;
    };
    std::string base = filler(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        for (std::size_t j = i; j < kLength; ++j) {
            for (auto first : kEscaped) {
                for (auto second : kEscaped) {
                    std::string s = base;
                    // Each replacement is one byte for one byte, so j still marks the same place
                    // afterwards.
                    s.replace(i, 1, first);
                    if (j > i) s.replace(j, 1, second);
                    if (!utf8::is_valid(s)) continue;  // a half of é: replaced, a case of its own above
                    ASSERT_EQ(quoted(std::string_view(s)), nlohmann::json(s).dump()) << i << " " << j;
                }
            }
        }
    }
}

TEST(Writer, CompactAndPrettyLayouts) {
    auto value = nlohmann::json::parse(R"({"b":[1,{"c":[]}],"a":{},"n":null,"x":1e16,"t":true,"s":"é"})");
    std::string compact, pretty;
    Writer(compact).value(value);
    Writer(pretty, Writer::Style::Pretty).value(value);
    EXPECT_EQ(compact, R"({"a":{},"b":[1,{"c":[]}],"n":null,"s":"é","t":true,"x":1e16})");
    EXPECT_EQ(pretty,
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": []\n"
              "    }\n"
              "  ],\n"
              "  \"n\": null,\n"
              "  \"s\": \"é\",\n"
              "  \"t\": true,\n"
              "  \"x\": 1e16\n"
              "}");
}

TEST(Writer, IntegersAndFloatsOfFreeValues) {
    // The largest unsigned value would come out as -1 if it passed through a signed 64-bit type,
    // and 1.0 keeps its .0 so that it reads back as floating point.
    nlohmann::json v = nlohmann::json::array({-5, std::uint64_t{18446744073709551615u}, 1.0, 0.5});
    std::string out;
    Writer(out).value(v);
    EXPECT_EQ(out, "[-5,18446744073709551615,1.0,0.5]");
}

TEST(Writer, DeepFreeValueDoesNotExhaustTheStack) {
    constexpr int kDepth = 200000;
    nlohmann::json root = nlohmann::json::array();
    nlohmann::json* leaf = &root;
    for (int i = 1; i < kDepth; ++i) {
        // The root is the first level, so the loop adds kDepth - 1 more. Each array gets a single
        // element, which keeps leaf valid.
        leaf->push_back(nlohmann::json::array());
        leaf = &leaf->back();
    }
    std::string out;
    Writer(out).value(root);
    EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

}  // namespace
}  // namespace tarvenix::json
