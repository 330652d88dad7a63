#include "common/http_syntax.h"

#include <gtest/gtest.h>

namespace tarvenix::http_syntax {
namespace {

using namespace std::string_literals;

TEST(HttpSyntax, TokensAndHeaderValues) {
    struct Case {
        std::string text;
        bool token;
        bool value;
    };
    for (const auto& [text, token, value] : std::initializer_list<Case>{
             {"Content-Type", true, true},
             {"x!#$%&'*+-.^_`|~09AZaz", true, true},
             {"", false, true},
             {"two words", false, true},
             {"name:", false, true},
             {"a\"b", false, true},
             {"(comment)", false, true},
             {"a\tb", false, true},
             {"caf\xC3\xA9", false, true},
             {"split\r\nSet-Cookie: x", false, false},
             {"line\n", false, false},
             {"cr\r", false, false},
             {"nul\0byte"s, false, false},
         }) {
        EXPECT_EQ(is_token(text), token) << text;
        EXPECT_EQ(is_header_value(text), value) << text;
    }
}

}  // namespace
}  // namespace tarvenix::http_syntax
