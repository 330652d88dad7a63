/*
 * Checks the JSON reader from two sides. Whole texts go through parse into nlohmann::json, which
 * fixes the error messages, the nesting limit and how values are kept. Numbers go through Reader
 * directly, where each quick way of reading is compared with a slower one: read_double with
 * read_number and from_chars, read_number_elements with a loop over next_element. A Reader moves
 * forward through its text and hands out its error after a failure, so these comparisons give each
 * side its own Reader and check where it stopped as well as what it read.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace tarvenix::json {
namespace {

// No expected message reads "accepted", so one string comparison covers both outcomes.
std::string error_of(std::string_view text) {
    auto v = parse<nlohmann::json>(text);
    return v ? "accepted" : v.error().text();
}

// Lines count from 1. At the end of the text, the column is the number of bytes read on the
// current line: 4 for "[1,2", 0 for an empty text. For a wrong byte it is that byte's own place,
// so a trailing comma is reported at the bracket after it. A number out of range and a bad
// surrogate escape are reported at their last byte: "[-1e309]" gives 7, one bracket and six bytes
// of number.
TEST(Reader, SyntaxVocabularyWithPositions) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {"", "EOF while parsing a value at line 1 column 0"},
             {"  \n ", "EOF while parsing a value at line 2 column 1"},
             {"[1,2", "EOF while parsing a list at line 1 column 4"},
             {"[1,", "EOF while parsing a list at line 1 column 3"},
             {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
             {"{", "EOF while parsing an object at line 1 column 1"},
             {R"("abc)", "EOF while parsing a string at line 1 column 4"},
             {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
             {"tru", "EOF while parsing a value at line 1 column 3"},
             {"-", "EOF while parsing a value at line 1 column 1"},
             {"1e", "EOF while parsing a value at line 1 column 2"},
             {R"({"a" 1})", "expected `:` at line 1 column 6"},
             {"[1 2]", "expected `,` or `]` at line 1 column 4"},
             {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
             {"trux", "expected ident at line 1 column 4"},
             {"nul1", "expected ident at line 1 column 4"},
             {"?", "expected value at line 1 column 1"},
             {"[1,?]", "expected value at line 1 column 4"},
             {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},  // a byte-order mark is no JSON
             {R"("\x")", "invalid escape at line 1 column 3"},
             {R"("\u12G4")", "invalid escape at line 1 column 6"},
             {"01", "invalid number at line 1 column 2"},
             {"-a", "invalid number at line 1 column 2"},
             {"1.e5", "invalid number at line 1 column 3"},
             {"1e+x", "invalid number at line 1 column 4"},
             {"1e400", "number out of range at line 1 column 5"},
             {"[-1e309]", "number out of range at line 1 column 7"},
             {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
             {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
             {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
             {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             {"{1:2}", "key must be a string at line 1 column 2"},
             {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
             {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
             {"[1,]", "trailing comma at line 1 column 4"},
             {R"({"a":1,})", "trailing comma at line 1 column 8"},
             {"[1] x", "trailing characters at line 1 column 5"},
             {"[\n  1,\n  2 3]", "expected `,` or `]` at line 3 column 5"},
         }) {
        EXPECT_EQ(error_of(in), want) << in;
    }
}

TEST(Reader, NestingLimitIs127Levels) {
    EXPECT_EQ(error_of(std::string(127, '[') + std::string(127, ']')), "accepted");
    // The error comes at the opening bracket that goes too deep, before any closing one is seen.
    EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Objects count towards the limit as arrays do. Each level takes 5 bytes, so the 128th brace
    // is byte 127 * 5 + 1 = 636. The text is never closed, which shows that the limit is met
    // before the end of the text.
    for (int i = 0; i < 128; ++i) objects += R"({"a":)";
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
}

// The sorting comes from nlohmann::json, whose default object is an ordered map. The escapes are
// decoded on reading, the surrogate pair into one character, and write puts them out as plain
// UTF-8 with an unescaped slash.
TEST(Reader, FreeValuesKeepEveryKeySortedAndTheLaterOfTwo) {
    auto v = parse<nlohmann::json>(R"( {"b":1,"a":[true,null,-2,3.5,"\u00e9\ud83d\ude00\/"],"b":2} )");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(write(*v), R"({"a":[true,null,-2,3.5,"é😀/"],"b":2})");
}

TEST(Reader, IntegersStayIntegersUntilTheyLeave64Bits) {
    auto v = parse<nlohmann::json>(
        "[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,1.0]");
    // Without a value, the element access below would be undefined, so the test has to stop here.
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_TRUE((*v)[1].is_number_integer());
    // 2^64 and -2^63 - 1 are one step outside the integer types and become doubles, with the loss
    // of digits seen in the text below. 1.0 is a double because of its point, and keeps it when
    // written.
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_TRUE((*v)[3].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_float());
    EXPECT_EQ(write(*v), "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,-9.223372036854776e18,1.0]");
}

// read_double is read_number's value without the Number: the same double, sign of zero
// included, and the same failure where the number is out of range or not well-formed.
TEST(Reader, ReadDoubleGivesTheDoubleOfReadNumber) {
    // The integers lie at 2^53 + 1, the first one that a double can't hold, and on both sides of
    // the 64-bit limits. A value that goes by way of an integer could round differently there from
    // one read straight into a double.
    for (std::string_view text : {"0",
                                  "-0",
                                  "-0.0",
                                  "0e0",
                                  "-0E5",
                                  "1",
                                  "-1",
                                  "0.1",
                                  "1E2",
                                  "2.5e-3",
                                  "1e-400",
                                  "-1e-400",
                                  "5e-324",
                                  "9007199254740993",
                                  "18446744073709551615",
                                  "18446744073709551616",
                                  "-9223372036854775808",
                                  "-9223372036854775809",
                                  "123456789012345678901234567890",
                                  "1e400",
                                  "-1e400",
                                  "01",
                                  "1.",
                                  "-",
                                  "1e+"}) {
        Reader by_number(text);
        Number n;
        bool number_ok = by_number.read_number(n);
        Reader by_double(text);
        // Starting from -1 instead of 0 lets the zero texts fail if read_double leaves d
        // untouched.
        double d = -1;
        bool double_ok = by_double.read_double(d);
        ASSERT_EQ(double_ok, number_ok) << text;
        if (number_ok) {
            // The bits are compared because == takes 0.0 and -0.0 as equal.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(n.as_double())) << text;
            EXPECT_EQ(by_double.position(), by_number.position()) << text;
        } else {
            // The error text holds the line and column, so this compares the place of the failure
            // as well.
            EXPECT_EQ(by_double.take_error().text(), by_number.take_error().text()) << text;
        }
    }
}

// Numbers of every shape near the limits of the one-pass reading, and a run of generated
// ones like an embedding's, are the nearest double, bit for bit what from_chars finds, and
// the reading ends where the number does.
TEST(Reader, ReadDoubleIsTheNearestDouble) {
    // Integers up to 2^53 = 9007199254740992 and powers of ten up to 10^22 are exact as doubles,
    // so one multiplication or division of the two rounds just once and is right. The texts stand
    // on both sides of these limits, around 19 and 20 digits, and at exponents with leading zeros,
    // such as 1e00022.
    std::vector<std::string> texts = {"0.1",
                                      "-0.000000001",
                                      "0.3",
                                      "-0",
                                      "-0.0e10",
                                      "123456789.123456789",
                                      "1234567891234567891",
                                      "12345678912345678912",
                                      "0.1234567891234567891",
                                      "0.12345678912345678912",
                                      "9007199254740992",
                                      "9007199254740993",
                                      "900719925474099.3",
                                      "9007199254740992e22",
                                      "9007199254740992e-22",
                                      "3e22",
                                      "3e23",
                                      "3e-22",
                                      "3e-23",
                                      "4.35679e-10",
                                      "0.0000000000000000000000000001",
                                      "100000000000000000000000e-23",
                                      "2.2250738585072014e-308",
                                      "1.7976931348623157e308",
                                      "0.1e+5",
                                      "5E-0",
                                      "1e0000",
                                      "1e00022",
                                      "7e00023"};
    // A linear congruential generator with a fixed start; the unsigned product wraps modulo 2^64
    // by definition. The low bits of such a generator repeat after short periods, so the shift
    // drops 11 of them.
    std::uint64_t state = 7;
    auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 11;
    };
    // Odd rounds have a one-digit whole part, even rounds up to eight digits. The fraction has up
    // to two leading zeros and ten more digits, and one text in three gets an exponent from -30 to
    // 29.
    for (int i = 0; i < 20000; ++i) {
        std::string text = next() % 2 ? "-" : "";
        text += std::to_string(next() % (i % 2 ? 10 : 100'000'000));
        text += "." + std::string(next() % 3, '0') + std::to_string(next() % 10'000'000'000u);
        if (i % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
        texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
        double want = 0;
        std::from_chars(text.data(), text.data() + text.size(), want);
        // "-0" has neither point nor exponent, so it is an integer and the reader gives plain
        // zero, while from_chars gives -0.0. The bit comparison would see that difference;
        // "-0.0e10" keeps its sign on both sides.
        if (want == 0 && text.find_first_of(".eE") == std::string::npos) want = 0;
        // The comma makes the reader find the end of the number by itself, where from_chars was
        // given the exact end.
        const std::string followed = text + ",";
        Reader r(followed);
        double got = -1;
        ASSERT_TRUE(r.read_double(got)) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << text;
        EXPECT_EQ(r.position(), text.size()) << text;
    }
}

// Digits are read eight at a time where the text allows: a run of them ends at the first
// byte that is no digit, the two beside the digits in ASCII ("/" and ":") included, wherever
// that byte falls within the eight. Digits after it are not the number's.
TEST(Reader, ReadDoubleEndsAtTheFirstByteThatIsNoDigit) {
    // Seventeen digits are two full groups of eight and one more, so the last digit falls on each
    // place within a group. The digits run from 1 to 9 and start over, so there is no zero in
    // front, which JSON would refuse.
    for (std::size_t length = 1; length <= 17; ++length) {
        std::string digits;
        for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('1' + i % 9);
        for (std::string_view head : {"", "-", "0.", "-3."}) {
            for (std::string_view tail : {"/", ":", " ", ",", "E2/"}) {
                std::string number = std::string(head) + digits + (tail == "E2/" ? "E2" : "");
                // The eight digits after the tail fill the rest of a group that spans it, so
                // reading on would change the value or the position. With three digits, head "-"
                // and tail "/", the text is "-123/12345678": the value must be -123 and the
                // position 4. For "E2/" the exponent belongs to the number and its own digits must
                // end at the slash.
                std::string text = std::string(head) + digits + std::string(tail) + "12345678";
                double want = 0;
                std::from_chars(number.data(), number.data() + number.size(), want);
                Reader r(text);
                double got = -1;
                ASSERT_TRUE(r.read_double(got)) << text;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << text;
                EXPECT_EQ(r.position(), number.size()) << text;
            }
        }
    }
}

// An array read element by element: numbers as floats, other values passed over.
bool read_one_by_one(std::vector<float>& out, Reader& r) {
    if (!r.begin_array()) return false;
    // first is true for the opening call alone, because a comma stands before each later element
    // but not before the first.
    for (bool first = true;; first = false) {
        auto next = r.next_element(first);
        if (next == Reader::Next::Failed) return false;
        if (next == Reader::Next::End) return true;
        // peek leaves the byte in place for read_double. A JSON number starts with a minus or a
        // digit, so one byte decides.
        int c = r.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            double d = 0;
            if (!r.read_double(d)) return false;
            // The text is rounded to a double and then to a float. The quick reading has to match
            // this double step, which can differ from the float nearest to the text.
            out.push_back(static_cast<float>(d));
        } else if (!r.skip_value()) {
            return false;
        }
    }
}

// An embedding's array read in one go gives what reading it element by element gives: the
// same floats bit for bit, and the same failure at the same place. Each number shape stands
// once in the middle of a long array and once at its very end.
TEST(Reader, NumberElementsAreReadAsElementByElement) {
    std::vector<std::string> texts = {"[]",
                                      "[ ]",
                                      "[0.5,-0.013575467,0.911319076]",
                                      "[-0,0,-0.0,1e2,2E-3]",
                                      "[ 1 , 2 ,3 ]",
                                      "[1,\"a\",[2,3],{\"b\":4},null,true,5]",
                                      "[12345678901234567890,9007199254740993,0.12345678901234567891]",
                                      "[1,]",
                                      "[1x]",
                                      "[1,2",
                                      "[01]",
                                      "[1e400]",
                                      "[-]",
                                      "[1 2]",
                                      "[,1]",
                                      "[0.1,0.2]  ",
                                      "[3.5,]"};
    // These 35 bytes follow a shape in the middle of an array, while at the end just the bracket
    // does, so a reading that looks ahead meets both cases. The values are powers of two, exact as
    // floats, which leaves the shape as the likely cause of a mismatch.
    const std::string room = ",0.25,0.125,0.0625,0.03125,0.015625";
    for (std::string_view shape : {"0.5",
                                   "-0.013575467",
                                   "0.0",
                                   "-0.0",
                                   "-0",
                                   "7",
                                   "123.4567890123456",
                                   "1234567.123456789012345",
                                   "9999999.999999999999",
                                   "12345678.5",
                                   "0.1234567812345678",
                                   "0.12345678",
                                   "0.9999999999999999",
                                   "4503599627370497.5",
                                   "1.5e3",
                                   "2.5E-3",
                                   "3.",
                                   "01.5",
                                   "-.5",
                                   "1.5 ",
                                   "0.5x"}) {
        texts.push_back("[0.5," + std::string(shape) + room + "]");
        texts.push_back("[0.5" + room + "," + std::string(shape) + "]");
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::vector<float> want, got;
        Reader general(text), packed(text);
        bool want_ok = read_one_by_one(want, general);
        // begin_array has to take the opening bracket first, as read_one_by_one does for the other
        // reader; && skips the elements if it fails.
        bool got_ok = packed.begin_array() && packed.read_number_elements(got);
        ASSERT_EQ(got_ok, want_ok);
        // This also holds after a failure: both sides must have stored the same number of floats
        // before it. It stops the test on a mismatch, since the loop below indexes want by the
        // size of got.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
        }
        if (want_ok) {
            // Both must stop at the same byte, also for the array with spaces after its closing
            // bracket.
            EXPECT_EQ(packed.position(), general.position());
        } else {
            auto a = packed.take_error(), b = general.take_error();
            EXPECT_EQ(a.text(), b.text());
            EXPECT_EQ(a.column, b.column);
        }
    }
}

// A number too small for a double becomes a zero that keeps its sign, while one too large is
// refused, as 1e400 is above. 5e-324 is the smallest double above zero and must survive.
TEST(Reader, UnderflowIsZeroNotAnError) {
    auto v = parse<nlohmann::json>("[1e-400,-1e-400,5e-324]");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(write(*v), "[0.0,-0.0,5e-324]");
}

TEST(Reader, RestOfTheTextIsBlankOrIgnored) {
    EXPECT_TRUE(parse<nlohmann::json>(" [1] \r\n\t"));
    EXPECT_FALSE(parse<nlohmann::json>("[1] [2]"));
    // With Rest::Ignored the text after the first value isn't checked, so even the unclosed "[2"
    // does no harm; by default a second value is an error.
    EXPECT_TRUE(parse<nlohmann::json>("[1] [2", Rest::Ignored));
}

}  // namespace
}  // namespace tarvenix::json
