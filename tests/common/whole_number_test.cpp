#include "common/whole_number.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

// A chat id, a stored time (signed) and a schedule figure (unsigned) read by the same rule.
TEST(WholeNumber, ReadsTheWholeTextOrNothing) {
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> as_signed;
        std::optional<std::uint64_t> as_unsigned;
    };
    constexpr auto none = std::nullopt;
    for (auto [in, as_signed, as_unsigned] : std::initializer_list<Case>{
             {"0", 0, 0},
             {"42", 42, 42},
             {"+42", 42, 42},
             {"007", 7, 7},
             {"-42", -42, none},
             {"-0", 0, none},
             {"9223372036854775807", INT64_MAX, 9223372036854775807u},
             {"-9223372036854775808", INT64_MIN, none},
             {"9223372036854775808", none, 9223372036854775808u},
             {"18446744073709551615", none, UINT64_MAX},
             {"18446744073709551616", none, none},
             {"", none, none},
             {"+", none, none},
             {"-", none, none},
             {"+-1", none, none},
             {"-+1", none, none},
             {"++1", none, none},
             {" 1", none, none},
             {"1 ", none, none},
             {"+ 1", none, none},
             {"1.0", none, none},
             {"1e3", none, none},
             {"0x10", none, none},
             {"12a", none, none},
             {"\xD9\xA3", none, none},  // an Arabic-Indic three is not a decimal digit here
         }) {
        EXPECT_EQ(parse_whole_number<std::int64_t>(in), as_signed) << in;
        EXPECT_EQ(parse_whole_number<std::uint64_t>(in), as_unsigned) << in;
    }
}

TEST(WholeNumber, NarrowTypesRefuseWhatDoesNotFit) {
    EXPECT_EQ(parse_whole_number<std::uint32_t>("4294967295"), UINT32_MAX);
    EXPECT_EQ(parse_whole_number<std::uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parse_whole_number<int>("-2147483649"), std::nullopt);
}

}  // namespace
}  // namespace tarvenix
