/*
 * Holds the number writer to exact bytes in two ways: tables fix the text of chosen values, and a
 * slower second implementation, reference_form, gives the expected text for random bit patterns
 * and powers of ten. The writer has to find the fewest digits that read back to the same value and
 * then choose plain or exponent form. A deliberate change of form must be made in reference_form
 * and the tables together.
 */
#include "json/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace tarvenix::json {
namespace {

// The number form built the plain way, by string steps from the scientific digits: what every
// file written so far holds, so the writer must give the same bytes for every value.
template <typename F>
std::string reference_form(F value) {
    // JSON has no infinity or NaN, and to_chars would write them as words, so they leave here.
    if (!std::isfinite(value)) return "null";
    std::string out;
    // signbit also sees the sign of -0.0, which value < 0 would miss. The sign goes out first and
    // the rest works on the magnitude.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same F: 45.4
    // becomes 4.54e+01, which leaves digits "454" and exponent 1.
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string_view s(buf, static_cast<size_t>(end - buf));
    size_t e_at = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = std::stoi(std::string(s.substr(e_at + 1)));
    int last = static_cast<int>(digits.size()) - 1;
    // exponent is the index of the units digit and last that of the final digit. For 1627 both are
    // 3, so just ".0" is added; for 45.4 they are 1 and 2, so the point falls inside; 0.00125 has
    // exponent -3, so two zeros stand before "125".
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= last) return out + digits + std::string(static_cast<size_t>(exponent - last), '0') + ".0";
        if (exponent >= 0) {
            return out + digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<size_t>(exponent) + 1);
        }
        return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    // to_string drops the plus sign and the padding zero that to_chars writes: e+16 becomes e16
    // and e-07 becomes e-7.
    return out + "e" + std::to_string(exponent);
}

template <typename F>
std::string written(F value) {
    std::string out;
    append_number(out, value);
    return out;
}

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
    // The option changes positive exponents alone: a minus stays as it is, and plain forms and
    // null have no exponent to sign.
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

// A float must not be widened before its digits are chosen: 0.1f as a double would be written
// 0.10000000149011612.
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

// Random bit patterns cover every exponent and digit count, subnormals and non-finite values
// included; the powers of ten sit at the edges between plain and exponent form.
TEST(Number, EveryValueIsWrittenInTheReferenceForm) {
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 1'000'000; ++i) {
        auto bits = random();
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        double d = std::bit_cast<double>(bits);
        // ASSERT stops at the first mismatch instead of flooding the log, and the raw bits
        // identify a value whose decimal text is in doubt.
        ASSERT_EQ(written(f), reference_form(f)) << std::bit_cast<std::uint32_t>(f);
        ASSERT_EQ(written(d), reference_form(d)) << bits;
        // Values of the size that embeddings and settings hold.
        float small = std::ldexp(static_cast<float>(bits >> 40) / float(1 << 24), -static_cast<int>(bits % 24));
        // bits >> 40 leaves 24 bits, which a float holds exactly, so small is a fraction below 1
        // halved up to 23 times.
        ASSERT_EQ(written(small), reference_form(small)) << small;
    }
    // The exponents run past a double's range at both ends, so zero and infinity come up too.
    for (int e = -330; e <= 310; ++e) {
        for (double m : {1.0, 9.999999, 1.5, 9.0}) {
            double d = m * std::pow(10.0, e);
            EXPECT_EQ(written(d), reference_form(d)) << d;
            EXPECT_EQ(written(static_cast<float>(d)), reference_form(static_cast<float>(d))) << d;
            EXPECT_EQ(written(-d), reference_form(-d)) << d;
        }
    }
}

}  // namespace
}  // namespace tarvenix::json
