/*
 * Checks how typed records are read from JSON text and written back, down to the wording, path and
 * column of the errors. A record is a struct plus a json_fields overload that names it and lists
 * its fields, and the structs at the top are shared by most of the tests. Many tests are tables of
 * an input and the full text wanted, so a change in wording or column counting fails many rows at
 * once. No state passes between tests, so their order is free.
 */
#include "json/record.h"

#include <bit>
#include <limits>
#include <typeinfo>

#include <gtest/gtest.h>

namespace tarvenix::json {
namespace {

struct Chat {
    std::string message;
    std::string agent;
    std::optional<std::string> session_id;
    bool operator==(const Chat&) const = default;
};
// The order of this list is behaviour, not layout: array elements are assigned in it, keys are
// written in it, and the first required field absent is the one reported, so {} names message and
// not agent.
Fields<Chat> json_fields(Tag<Chat>) {
    return {"ChatRequest",
            {field("message", &Chat::message), field("agent", &Chat::agent), field("session_id", &Chat::session_id)}};
}

// The initializers serve C++ code such as Beat{} and do not make a key optional: {"enabled":true}
// still fails for want of jitter, although the struct would hold 30.
struct Beat {
    bool enabled = false;
    std::uint64_t jitter = 30;
    bool operator==(const Beat&) const = default;
};
// The string given here is what messages show, as in "expected struct HeartbeatConfig", rather
// than Beat.
Fields<Beat> json_fields(Tag<Beat>) {
    return {"HeartbeatConfig", {field("enabled", &Beat::enabled), field("jitter", &Beat::jitter)}};
}

struct Job {
    std::string name;
    Beat beat;
    std::optional<std::uint16_t> port;
    std::optional<std::string> agent;
    std::vector<Beat> beats;
    nlohmann::json meta;
    bool operator==(const Job&) const = default;
};
// The default for beat, {true, 7}, differs in both members from Beat's own initializers, {false,
// 30}, so a test can tell which was used. Defaults on the optional port and agent separate a
// missing key from an explicit null.
Fields<Job> json_fields(Tag<Job>) {
    return {"Job",
            {field("name", &Job::name), field("beat", &Job::beat).if_absent(Beat{true, 7}),
             field("port", &Job::port).if_absent(1627), field("agent", &Job::agent).if_absent("Alpha"),
             field("beats", &Job::beats), field("meta", &Job::meta)}};
}

// One field of every value type.
struct Kinds {
    std::string s;
    bool b = false;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    std::uint16_t u16 = 0;
    std::uint8_t u8 = 0;
    double f64 = 0;
    float f32 = 0;
    std::vector<std::string> list;
    std::optional<std::string> opt;
    std::optional<Beat> rec;
};
// Every field but the last two names a default, so an input can hold only the key under test; a
// missing optional field reads as empty anyway.
Fields<Kinds> json_fields(Tag<Kinds>) {
    return {"Kinds",
            {field("s", &Kinds::s).if_absent(""), field("b", &Kinds::b).if_absent(false),
             field("i32", &Kinds::i32).if_absent(0), field("i64", &Kinds::i64).if_absent(0),
             field("u64", &Kinds::u64).if_absent(0), field("u16", &Kinds::u16).if_absent(0),
             field("u8", &Kinds::u8).if_absent(0), field("f64", &Kinds::f64).if_absent(0),
             field("f32", &Kinds::f32).if_absent(0), field("list", &Kinds::list).if_absent({}),
             field("opt", &Kinds::opt), field("rec", &Kinds::rec)}};
}

// Gives the whole error text with path and position, or "accepted" on success, so that a table can
// list valid inputs beside failing ones.
template <typename T>
std::string error_of(std::string_view text) {
    auto v = parse<T>(text);
    return v ? "accepted" : v.error().text();
}

TEST(Record, WrongValuesNameWhatWasFoundAndWhatWasExpected) {
    struct Case {
        std::string_view key;
        std::string_view value;
        std::string_view want;
    };
    // A value of the wrong kind is an invalid type; an integer that does not fit is an invalid
    // value, such as 256 for u8. 9223372036854775808 fits u64, so i64 still calls it an integer,
    // but 18446744073709551616 and -9223372036854775809 fit neither 64-bit type, are taken as
    // floating point and become a wrong type. Messages show the converted number: 2e3 appears as
    // 2000.0, and 1.627e3 is refused for u16 although its value is whole.
    for (auto [key, value, want] : std::initializer_list<Case>{
             {"s", "5", "invalid type: integer `5`, expected a string"},
             {"s", "-5", "invalid type: integer `-5`, expected a string"},
             {"s", "1.0", "invalid type: floating point `1.0`, expected a string"},
             {"s", "2e3", "invalid type: floating point `2000.0`, expected a string"},
             {"s", "1e16", "invalid type: floating point `1e16`, expected a string"},
             {"s", "true", "invalid type: boolean `true`, expected a string"},
             {"s", "null", "invalid type: null, expected a string"},
             {"s", "[1]", "invalid type: sequence, expected a string"},
             {"s", "{}", "invalid type: map, expected a string"},
             {"b", R"("true")", R"(invalid type: string "true", expected a boolean)"},
             {"b", "1", "invalid type: integer `1`, expected a boolean"},
             {"b", R"("q\"\\\n")", R"(invalid type: string "q\"\\\n", expected a boolean)"},
             {"i32", "1.0", "invalid type: floating point `1.0`, expected i32"},
             {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
             {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
             {"i32", "false", "invalid type: boolean `false`, expected i32"},
             {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
             {"i64", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
             {"i64", R"("12")", R"(invalid type: string "12", expected i64)"},
             {"u64", "-1", "invalid value: integer `-1`, expected u64"},
             {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
             {"u16", "65536", "invalid value: integer `65536`, expected u16"},
             {"u16", "1.627e3", "invalid type: floating point `1627.0`, expected u16"},
             {"u8", "256", "invalid value: integer `256`, expected u8"},
             {"f64", R"("10")", R"(invalid type: string "10", expected f64)"},
             {"f64", "null", "invalid type: null, expected f64"},
             {"f32", "[]", "invalid type: sequence, expected f32"},
             {"f32", "1e400", "number out of range"},
             {"f32", "-1e309", "number out of range"},
             {"list", R"("a")", R"(invalid type: string "a", expected a sequence)"},
             {"list", "null", "invalid type: null, expected a sequence"},
             {"opt", "7", "invalid type: integer `7`, expected a string"},
             {"rec", "5", "invalid type: integer `5`, expected struct HeartbeatConfig"},
             {"rec", R"("x")", R"(invalid type: string "x", expected struct HeartbeatConfig)"},
         }) {
        // Scalars are reported just after them, containers where they open.
        std::string prefix = "{\"" + std::string(key) + "\":";
        bool container = value[0] == '[' || value[0] == '{';
        // With key s the prefix is 5 characters long, so the value 5 is reported at column 6, once
        // read, and [1] at column 5, before its bracket is consumed.
        size_t column = prefix.size() + (container ? 0 : value.size());
        EXPECT_EQ(error_of<Kinds>(prefix + std::string(value) + "}"),
                  std::string(key) + ": " + std::string(want) + " at line 1 column " + std::to_string(column))
            << key << " " << value;
    }
}

TEST(Record, ValuesAtTheEdgesOfTheirRanges) {
    // Each integer is the last one its type holds; the table above refuses the next. The fields s
    // and b may be left out because of their defaults, and f64 takes the integer 1 although
    // integer fields refuse 1.0.
    auto v = read<Kinds>(R"({"i32":-2147483648,"i64":-9223372036854775808,"u64":18446744073709551615,)"
                         R"("u16":65535,"u8":255,"f64":1,"f32":0.1,"list":[],"opt":null,"rec":null})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->i32, INT32_MIN);
    EXPECT_EQ(v->i64, INT64_MIN);
    EXPECT_EQ(v->u64, UINT64_MAX);
    EXPECT_EQ(v->u16, 65535);
    EXPECT_EQ(v->u8, 255);
    EXPECT_EQ(v->f64, 1.0);
    EXPECT_EQ(v->f32, 0.1f);
    EXPECT_FALSE(v->opt);
    EXPECT_FALSE(v->rec);
}

// A float is the one nearest to the number as written, not to a double read first; beyond a
// float's range but within a double's it is infinite, below it zero.
TEST(Record, FloatsAreTheNearestToTheWrittenNumber) {
    struct Case {
        std::string_view text;
        float want;
    };
    // Above 16777216 (2^24) floats are 2 apart: 16777217 lies halfway between two of them and goes
    // to the one with the even significand, 16777216; by the same rule 16777219 goes up to
    // 16777220. The long number lies just above 1 + 2^-24. A double would drop its last digits,
    // land exactly on that halfway point and round down to 1, while the float nearest to the text
    // is 1 + 2^-23.
    for (auto [text, want] : std::initializer_list<Case>{
             {"0.1", 0.1f},
             {"-2.5e-3", -2.5e-3f},
             {"16777217", 16777216.0f},
             {"16777219", 16777220.0f},
             {"1.00000005960464477539062500001", 1.00000011920928955078125f},  // above the tie: up
             {"3.4028235e38", 3.4028235e38f},
             {"1e39", std::numeric_limits<float>::infinity()},
             {"-1e39", -std::numeric_limits<float>::infinity()},
             {"1e-50", 0.0f},
             {"1e-45", 1e-45f},
             {"-0", -0.0f},
         }) {
        auto v = read<std::vector<float>>("[" + std::string(text) + "]");
        ASSERT_TRUE(v) << text << ": " << v.error().message();
        // Compares bits because -0.0f == 0.0f is true, so a lost sign on "-0" would otherwise
        // pass.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v->at(0)), std::bit_cast<std::uint32_t>(want)) << text;
    }
}

TEST(Record, ObjectFormMissingAndRepeatedFields) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Columns tell how far reading had got. A missing field is known only at the closing brace, so
    // {"message":"hi"} gives 16, its full length. A duplicate is known once its key is read, at 31
    // in the session_id row. Wrong punctuation counts the offending character, so a missing comma
    // shows at the quote in column 17.
    for (auto [in, want] : std::initializer_list<Case>{
             {R"({"message":"hi"})", "missing field `agent` at line 1 column 16"},
             {"{}", "missing field `message` at line 1 column 2"},
             {R"({"agent":"A"})", "missing field `message` at line 1 column 13"},
             // A wrong value is reported where it stands, before any missing field.
             {R"({"message":1})", "message: invalid type: integer `1`, expected a string at line 1 column 12"},
             // Refused before the value is read, even when the first was null.
             {R"({"session_id":null,"session_id":"x","message":"a","agent":"b"})",
              "duplicate field `session_id` at line 1 column 31"},
             {R"({"message":"a","message":)", "duplicate field `message` at line 1 column 24"},
             {R"({"message":"hi","agent":"A")", "EOF while parsing an object at line 1 column 27"},
             {R"({"message":"hi" "agent":"A"})", "expected `,` or `}` at line 1 column 17"},
             {R"({"message" "hi"})", "expected `:` at line 1 column 12"},
             {R"({"message":"hi",})", "trailing comma at line 1 column 17"},
             {R"({"message":"h)", "message: EOF while parsing a string at line 1 column 13"},
             {"null", "invalid type: null, expected struct ChatRequest at line 1 column 4"},
             {R"("hi")", R"(invalid type: string "hi", expected struct ChatRequest at line 1 column 4)"},
             {"5", "invalid type: integer `5`, expected struct ChatRequest at line 1 column 1"},
             {"false", "invalid type: boolean `false`, expected struct ChatRequest at line 1 column 5"},
             {"", "EOF while parsing a value at line 1 column 0"},
         }) {
        EXPECT_EQ(error_of<Chat>(in), want) << in;
    }
}

TEST(Record, UnknownKeysAreSkippedWhateverTheyHold) {
    // The unknown key x appears twice without a duplicate error, and Message is just another
    // unknown key because names match by exact case.
    auto v = read<Chat>(R"({"x":1,"x":{"deep":[[[{}]]]},"Message":"no","message":"hi","agent":"A"})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (Chat{"hi", "A", std::nullopt}));
    EXPECT_EQ(read<Chat>(R"({"message":"hi","agent":"A","session_id":null})").value(), *v);
    // Skipped, but still well-formed JSON; nesting there does not count.
    EXPECT_EQ(error_of<Chat>(R"({"x":[1,],"message":"hi","agent":"A"})"), "x: trailing comma at line 1 column 9");
    // Numbers are checked, not converted, yet one outside double's range still fails.
    EXPECT_TRUE(read<Chat>(R"({"x":[-0,1.5e3,12345678901234567890123,0.25],"message":"hi","agent":"A"})"));
    EXPECT_EQ(error_of<Chat>(R"({"x":1e400,"message":"hi","agent":"A"})"),
              "x: number out of range at line 1 column 10");
    // Plain digits can overflow too: 310 nines come to nearly 1e310, while a double ends at about
    // 1.8e308.
    EXPECT_EQ(error_of<Chat>(R"({"x":)" + std::string(310, '9') + R"(,"message":"hi","agent":"A"})"),
              "x: number out of range at line 1 column 315");
    EXPECT_EQ(error_of<Chat>(R"({"x":01,"message":"hi","agent":"A"})"), "x: invalid number at line 1 column 7");
    // Far deeper than the 128 levels at which a free value in a known field is refused further
    // down.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_TRUE(read<Chat>(R"({"x":)" + deep + R"(,"message":"hi","agent":"A"})"));
}

// Position replaces the key here, so nothing can be left out: even the optional session_id must be
// present, at least as null.
TEST(Record, ArrayFormTakesTheFieldsInOrder) {
    EXPECT_EQ(read<Chat>(R"(["hi","Alpha",null])").value(), (Chat{"hi", "Alpha", std::nullopt}));
    EXPECT_EQ(read<Chat>(R"(["hi","Alpha","s1"])").value(), (Chat{"hi", "Alpha", "s1"}));
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Too few elements are noticed at the closing bracket and reported with their count. A surplus
    // is reported at its first character, column 20, with or without a comma before it.
    for (auto [in, want] : std::initializer_list<Case>{
             {R"(["hi","Alpha"])", "invalid length 2, expected struct ChatRequest with 3 elements at line 1 column 14"},
             {"[]", "invalid length 0, expected struct ChatRequest with 3 elements at line 1 column 2"},
             {R"(["hi","Alpha",null,"x"])", "trailing characters at line 1 column 20"},
             {R"(["hi","Alpha",null "x"])", "trailing characters at line 1 column 20"},
             {R"(["hi","Alpha",null,])", "trailing comma at line 1 column 20"},
             {R"(["hi","Alpha",null)", "EOF while parsing a list at line 1 column 18"},
             {R"(["hi" "Alpha"])", "expected `,` or `]` at line 1 column 7"},
             {R"(["hi",5,null])", "[1]: invalid type: integer `5`, expected a string at line 1 column 7"},
         }) {
        EXPECT_EQ(error_of<Chat>(in), want) << in;
    }
    EXPECT_EQ(error_of<Beat>("[true]"),
              "invalid length 1, expected struct HeartbeatConfig with 2 elements at line 1 column 6");
}

TEST(Record, PathsNameTheInnermostFailingValue) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Keys are joined by dots and list positions added in brackets, counted from 0. A question
    // mark stands for the next key when a nested object ends in a trailing comma or is cut off
    // after a value; the same slips in the outermost object give no path, as the Chat table shows.
    // Records in array form use positions too, hence [1][1] for the second element of beat.
    for (auto [in, want] : std::initializer_list<Case>{
             {R"({"name":"n","beat":{"enabled":1}})", "beat.enabled: invalid type: integer `1`, expected a boolean"},
             {R"({"name":"n","beat":{"enabled":true}})", "beat: missing field `jitter`"},
             {R"({"name":"n","beat":{"enabled":true,"enabled":true}})", "beat: duplicate field `enabled`"},
             {R"({"name":"n","beat":null})", "beat: invalid type: null, expected struct HeartbeatConfig"},
             {R"({"name":"n","beat":{"enabled" true}})", "beat: expected `:`"},
             {R"({"name":"n","beat":{"enabled":true,}})", "beat.?: trailing comma"},
             {R"({"name":"n","beat":{"enabled":true)", "beat.?: EOF while parsing an object"},
             {R"({"name":"n","beat":[true])",
              "beat: invalid length 1, expected struct HeartbeatConfig with 2 elements"},
             {R"({"name":"n","beat":[true,1,2]})", "beat: trailing characters"},
             {R"({"name":"n","beats":[[true,1],{"enabled":"x"}]})",
              R"(beats[1].enabled: invalid type: string "x", expected a boolean)"},
             {R"({"name":"n","beats":[[true,1] [true,1]]})", "beats: expected `,` or `]`"},
             {R"({"name":"n","beats":{}})", "beats: invalid type: map, expected a sequence"},
             // Free values are reported at the field that holds them.
             {R"({"name":"n","meta":{"a":[1,]}})", "meta: trailing comma"},
             {R"(["n",[true,"x"]])", R"([1][1]: invalid type: string "x", expected u64)"},
             {R"({"name":"n","beats":[],"meta":1})", "accepted"},
         }) {
        std::string got = error_of<Job>(in);
        // Cuts off the position, as only path and message matter here. For "accepted" find returns
        // npos, and substr keeps the whole text.
        EXPECT_EQ(got.substr(0, got.find(" at line ")), want) << in;
    }
}

TEST(Record, MissingKeysTakeTheirNamedValuesAndNullGivesNone) {
    Job absent = read<Job>(R"({"name":"n","beats":[],"meta":null})").value();
    EXPECT_EQ(absent.beat, (Beat{true, 7}));
    EXPECT_EQ(absent.port, 1627);
    EXPECT_EQ(absent.agent, "Alpha");
    EXPECT_TRUE(absent.meta.is_null());

    // Null is not treated as missing: it gives no value where an absent key would give 1627 and
    // "Alpha".
    Job nulls = read<Job>(R"({"name":"n","port":null,"agent":null,"beats":[],"meta":{}})").value();
    EXPECT_EQ(nulls.port, std::nullopt);
    EXPECT_EQ(nulls.agent, std::nullopt);
    // A required free value must be given, even as null.
    EXPECT_EQ(error_of<Job>(R"({"name":"n","beats":[]})"), "missing field `meta` at line 1 column 23");
}

TEST(Record, WrittenInDeclarationOrderWithEveryKey) {
    // The record's keys follow json_fields, while the free value's come out sorted, a before z,
    // because nlohmann::json keeps objects in a sorted map.
    Job job{"n", Beat{true, 5}, std::nullopt, "Beta", {Beat{}}, nlohmann::json{{"z", 1}, {"a", 2.5}}};
    EXPECT_EQ(write(job), R"({"name":"n","beat":{"enabled":true,"jitter":5},"port":null,"agent":"Beta",)"
                          R"("beats":[{"enabled":false,"jitter":30}],"meta":{"a":2.5,"z":1}})");
    EXPECT_EQ(write_pretty(Chat{"hi", "A", std::nullopt}),
              "{\n  \"message\": \"hi\",\n  \"agent\": \"A\",\n  \"session_id\": null\n}");
    // Writing the empty port as null is what makes this hold: were the key left out, reading would
    // fill in 1627.
    EXPECT_EQ(read<Job>(write(job)).value(), job);
    EXPECT_EQ(read<std::vector<Job>>(write_pretty(std::vector<Job>{job, job})).value(), (std::vector<Job>{job, job}));
}

TEST(Record, ListsOfRecordsAtTheTop) {
    EXPECT_EQ(write_pretty(std::vector<Beat>{}), "[]");
    auto v = read<std::vector<Beat>>(R"([{"enabled":true,"jitter":1},[false,2]])");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<Beat>{{true, 1}, {false, 2}}));
    EXPECT_EQ(error_of<std::vector<Beat>>(R"([{"enabled":true,"jitter":1}] x)"),
              "trailing characters at line 1 column 31");
    // A container is reported where it opens, and nothing comes before this one, hence column 0.
    EXPECT_EQ(error_of<std::vector<Beat>>(R"({})"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Record, TheRecordItselfIsTheFirstLevelOfNesting) {
    // levels must be at least 1, since levels - 1 becomes a string length.
    auto body = [](int levels) {
        // The record's object, then levels - 1 arrays in its free value.
        return R"({"name":"n","beats":[],"meta":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // The record and 126 brackets make 127 levels, the most accepted. One more fails as it is
    // read: 30 characters before the value plus 127 brackets give column 157.
    EXPECT_TRUE(read<Job>(body(127)));
    EXPECT_EQ(error_of<Job>(body(128)), "meta: recursion limit exceeded at line 1 column 157");
}

// Each field hands out its member as an untyped address with the matching type_info. Addresses are
// compared, not values, so a copy of the member would not do.
TEST(Record, FieldsHandOtherFormatsTheirMemberAndItsType) {
    Job job;
    struct Case {
        std::string_view key;
        const void* member;
        // Held by reference because std::type_info cannot be copied.
        const std::type_info& type;
    };
    // Same order as json_fields(Tag<Job>), since the loop pairs the two lists by index.
    const std::vector<Case> cases = {
        {"name", &job.name, typeid(std::string)},
        {"beat", &job.beat, typeid(Beat)},
        {"port", &job.port, typeid(std::optional<std::uint16_t>)},
        {"agent", &job.agent, typeid(std::optional<std::string>)},
        {"beats", &job.beats, typeid(std::vector<Beat>)},
        {"meta", &job.meta, typeid(nlohmann::json)},
    };
    const auto& fields = shape_of<Job>().fields;
    // Has to stop the test on a mismatch, as the loop indexes fields by the size of cases.
    ASSERT_EQ(fields.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const detail::FieldBase& f = *fields[i];
        EXPECT_EQ(f.key(), cases[i].key);
        EXPECT_EQ(f.member(&job), cases[i].member) << cases[i].key;
        EXPECT_EQ(f.member(static_cast<const Job*>(&job)), cases[i].member) << cases[i].key;
        EXPECT_EQ(f.type(), cases[i].type) << cases[i].key;
    }
}

}  // namespace
}  // namespace tarvenix::json
