/*
 * Checks the parsed TOML tree and the parser's error messages. Tables hold their entries in a
 * sequence, which lets the tests reach values by position and check order, type and source line.
 * Failures must carry a position on a single line and must not repeat text from the input that
 * could be a secret.
 */
#include "config/toml_value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tarvenix::config {
namespace {

using Type = TomlValue::Type;

std::vector<std::string> keys_of(const TomlValue& table) {
    std::vector<std::string> out;
    for (const auto& [key, value] : table.entries) out.push_back(key);
    return out;
}

TEST(TomlValue, TablesKeepTheOrderInWhichKeysFirstAppear) {
    auto doc = parse_toml("zeta = 1\nhb.b = 2\nalpha = 1979-05-27T07:32:00Z\nhb.a = 3\n[mid]\nx = 08:00:00\n").value();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"zeta", "hb", "alpha", "mid"}));
    // hb.a comes after another key but joins the existing hb table, so hb keeps its second place
    // and holds b before a.
    EXPECT_EQ(keys_of(doc.entries[1].second), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(doc.entries[2].second.type, Type::DateTime);
    EXPECT_EQ(doc.entries[3].second.entries[0].second.type, Type::DateTime);
    // The root table has no line of its own and reports 0; [mid] reports the fifth line, where its
    // header stands.
    EXPECT_EQ(doc.line, 0u);
    EXPECT_EQ(doc.entries[3].second.line, 5u);
}

TEST(TomlValue, NumbersBeyond64BitsAreRefusedOrRoundedNotClamped) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Each value lies outside the range, the first by exactly one. Column 5 is where the number
    // starts after "n = ".
    for (auto [text, error] : std::initializer_list<Case>{
             {"n = 9223372036854775808", "integer is out of range for a 64-bit integer at line 1 column 5"},
             {"n = -9_223_372_036_854_775_809", "integer is out of range for a 64-bit integer at line 1 column 5"},
             {"n = 0x1_0000_0000_0000_0000", "integer is out of range for a 64-bit integer at line 1 column 5"},
         }) {
        auto r = parse_toml(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), error);
    }
    // Integers at both limits are accepted. A float too large for a double becomes infinite
    // instead of failing, and 1_0.5e-1 reads as 10.5 times 0.1, or 1.05.
    auto doc = parse_toml("a = -9223372036854775808\nb = 0x7FFF_FFFF_FFFF_FFFF\nc = -1e400\nd = 1_0.5e-1\n").value();
    EXPECT_EQ(doc.entries[0].second.integer, INT64_MIN);
    EXPECT_EQ(doc.entries[1].second.integer, INT64_MAX);
    EXPECT_EQ(doc.entries[2].second.number, -INFINITY);
    EXPECT_EQ(doc.entries[3].second.number, 1.05);
}

TEST(TomlValue, ErrorsAreOneLineWithAPosition) {
    for (std::string_view text :
         {"a = \"secret-value\" b\n", "[t]\nx = 1\n[t]\n", "\"secret-key = 1\n", "a = 'secret\n"}) {
        auto r = parse_toml(text);
        ASSERT_FALSE(r) << text;
        const auto& m = r.error().message();
        EXPECT_NE(m.find(" at line "), std::string::npos) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        // Three of the inputs contain "secret" in a value or a key, so a message that quotes the
        // offending text fails here.
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace tarvenix::config
