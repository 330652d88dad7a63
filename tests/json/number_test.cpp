#include "json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvenix::json {
namespace {

TEST(Number, ShortestFormWithPointOrExponent) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        const char* want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {45.0, "45.0"},
             {0.0, "0.0"},
             {-0.0, "-0.0"},
             {45.4, "45.4"},
             {0.00125, "0.00125"},
             {12.34, "12.34"},
             {1627.0, "1627.0"},
             {-2.5, "-2.5"},
             {0.01, "0.01"},
             {0.1 + 0.2, "0.30000000000000004"},
             {1e15, "1000000000000000.0"},  // last plain exponent
             {1e16, "1e16"},                // first exponent form: no plus sign
             {2.5e20, "2.5e20"},
             {1e-5, "0.00001"},  // last plain exponent below one
             {1e-6, "1e-6"},
             {1.5e-7, "1.5e-7"},
             {1.2345678901234568e20, "1.2345678901234568e20"},
             {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
             {5e-324, "5e-324"},
             {std::nan(""), "null"},
             {inf, "null"},
             {-inf, "null"},
         }) {
        EXPECT_EQ(format_number(in), want) << want;
    }
}

TEST(Number, ASignedExponentOnlyAddsThePlus) {
    struct Case {
        double in;
        const char* want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {1e16, "1e+16"},
             {-2.5e20, "-2.5e+20"},
             {1e-6, "1e-6"},
             {1e15, "1000000000000000.0"},
             {0.0, "0.0"},
             {std::nan(""), "null"},
         }) {
        std::string out;
        append_number(out, in, ExponentSign::Always);
        EXPECT_EQ(out, want) << want;
    }
    std::string single;
    append_number(single, 1e16f, ExponentSign::Always);
    EXPECT_EQ(single, "1e+16");
}

TEST(Number, FloatsUseTheirOwnShortestDigits) {
    struct Case {
        float in;
        const char* want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {0.1f, "0.1"},
             {-0.5f, "-0.5"},
             {16777216.0f, "16777216.0"},
             {1e16f, "1e16"},
             {3.4028235e38f, "3.4028235e38"},
             {std::numeric_limits<float>::quiet_NaN(), "null"},
         }) {
        std::string out;
        append_number(out, in);
        EXPECT_EQ(out, want) << want;
    }
}

}  // namespace
}  // namespace tarvenix::json
