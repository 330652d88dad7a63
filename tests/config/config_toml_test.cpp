#include "config/config_toml.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvenix::config {
namespace {

// The required keys, one line each.
constexpr std::string_view kRequiredKeys =
    "llm_provider = \"p\"\nllm_api_key = \"\"\nllm_model = \"m\"\nsearch_provider = \"s\"\nsearch_api_key = \"\"\n";
// Holds all seven heartbeat keys, since leaving one out is itself an error. Append it after the
// root keys: a key that follows the header is read as part of the heartbeat table.
constexpr std::string_view kHeartbeatSection =
    "[heartbeat]\nenabled = true\ninterval = \"1h\"\nactive_hours_start = \"09:00\"\n"
    "active_hours_end = \"17:00\"\ntimezone = \"utc\"\nweekends = false\njitter_seconds = 5\n";

std::string toml_with_required(std::string_view rest) { return std::string(kRequiredKeys) + std::string(rest); }

// Compares whole messages, so wording, key path and position are all fixed here. A change to any
// of them in the reader has to be made in this table as well.
TEST(ConfigToml, RefusesWithTheRuleThatFailed) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        // first missing required key, in record order
        {"", "missing field `llm_provider`"},
        {"# comments only\n", "missing field `llm_provider`"},
        {"llm_api_key = \"\"\nllm_model = \"m\"\nsearch_provider = \"s\"\n", "missing field `llm_provider`"},
        {"llm_provider = \"p\"\nllm_api_key = \"\"\nLLM_MODEL = \"m\"\nsearch_provider = \"s\"\nsearch_api_key = "
         "\"\"\n",
         "missing field `llm_model`"},
        // a wrong value is reported before a missing key
        {"gateway_port = \"80\"\n", "gateway_port: invalid type: string, expected u16 at line 1 column 16"},
        // wrong type
        {toml_with_required("gateway_port = 1627.0\n"),
         "gateway_port: invalid type: floating point `1627.0`, expected u16 at line 6 column 16"},
        {toml_with_required("streaming = \"true\"\n"),
         "streaming: invalid type: string, expected a boolean at line 6 column 13"},
        {toml_with_required("streaming = 1\n"),
         "streaming: invalid type: integer `1`, expected a boolean at line 6 column 13"},
        {toml_with_required("daily_limit_usd = \"10\"\n"),
         "daily_limit_usd: invalid type: string, expected f64 at line 6 column 19"},
        {toml_with_required("llm_base_url = [\"a\"]\n"),
         "llm_base_url: invalid type: sequence, expected a string at line 6 column 16"},
        {toml_with_required("heartbeat = \"often\"\n"),
         "heartbeat: invalid type: string, expected struct HeartbeatConfig at line 6 column 13"},
        {toml_with_required("[heartbeat]\nenabled = true\ninterval = \"1h\"\nactive_hours_start = 08:00:00\n"),
         "heartbeat.active_hours_start: invalid type: datetime, expected a string at line 9 column 22"},
        {toml_with_required("[[heartbeat]]\nenabled = false\n"),
         "heartbeat[0]: invalid type: map, expected a boolean at line 6 column 1"},
        // out of range
        {toml_with_required("gateway_port = 70000\n"),
         "gateway_port: invalid value: integer `70000`, expected u16 at line 6 column 16"},
        {toml_with_required("gateway_port = -1\n"),
         "gateway_port: invalid value: integer `-1`, expected u16 at line 6 column 16"},
        {toml_with_required("warn_at_percent = 256\n"),
         "warn_at_percent: invalid value: integer `256`, expected u8 at line 6 column 19"},
        {toml_with_required("heartbeat = { enabled = true, jitter_seconds = -5 }\n"),
         "heartbeat.jitter_seconds: invalid value: integer `-5`, expected u64 at line 6 column 48"},
        // a repeated key is refused by the TOML reader itself
        {toml_with_required("llm_model = \"m\"\n"), "value (\"llm_model\") already exists at line 6 column 13"},
        // heartbeat: every key required, arrays by position
        {toml_with_required(std::string(kHeartbeatSection).replace(kHeartbeatSection.find("weekends"), 17, "")),
         "heartbeat: missing field `weekends` at line 6 column 1"},
        {toml_with_required("heartbeat = {}\n"), "heartbeat: missing field `enabled` at line 6 column 13"},
        {toml_with_required("heartbeat = 1979-05-27\n"), "heartbeat: missing field `enabled` at line 6 column 13"},
        {toml_with_required("heartbeat = [false, \"30m\", \"08:00\", \"22:00\", \"local\", true]\n"),
         "heartbeat: invalid length 6, expected struct HeartbeatConfig with 7 elements at line 6 column 13"},
        {toml_with_required("heartbeat = []\n"),
         "heartbeat: invalid length 0, expected struct HeartbeatConfig with 7 elements at line 6 column 13"},
        {toml_with_required("heartbeat = [false, \"30m\", 8]\n"),
         "heartbeat[2]: invalid type: integer, expected a string at line 6 column 28"},
        // integers beyond 64 bits are not clamped
        {toml_with_required("[heartbeat]\njitter_seconds = 99999999999999999999\n"),
         "integer is out of range for a 64-bit integer at line 7 column 18"},
    };
    for (const auto& c : cases) {
        // The assertion below must come before error() is read, and it ends the test at the first
        // text that is wrongly accepted; a wrong message lets the remaining cases run.
        auto r = Config::deserialize_toml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

// The faulty line holds a password, so the message may say where the error is but must not repeat
// the line. It must also stay on a single line. The column is left open, as the exact point where
// parsing stops is not part of the rule.
TEST(ConfigToml, SyntaxErrorsGivePositionWithoutQuotingTheText) {
    auto r = Config::deserialize_toml(toml_with_required("web_password = \"hunter2-secret\" trailing\n"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" at line 6 column "), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
}

TEST(ConfigToml, AbsentKeysTakeTheReadersValuesNotTheDefaults) {
    auto c = Config::deserialize_toml(kRequiredKeys).value();
    // Starts from a fresh record rather than default_config(), because a key absent from the text
    // must not pick up the values a newly made configuration would have. The assignments below
    // spell out what the reader has to supply itself, including a complete heartbeat when the
    // section is absent.
    Config want;
    want.llm_provider = "p";
    want.llm_model = "m";
    want.search_provider = "s";
    want.gateway_port = 1627;
    want.gateway_bind_any = true;
    want.require_approval = true;
    want.heartbeat = HeartbeatConfig::default_config();
    EXPECT_EQ(c, want);
}

TEST(ConfigToml, AcceptsEveryTomlSpellingOfAValue) {
    struct Case {
        std::string text;
        std::function<void(const Config&)> check;
    };
    // Each case pairs a text with a check of just the fields it is about, so the other fields can
    // change without touching it.
    const std::vector<Case> cases = {
        {toml_with_required("gateway_port = 0x65B\nwarn_at_percent = 150\ndaily_limit_usd = 10\n"),
         [](const Config& c) {
             // 0x65B is 6*256 + 5*16 + 11 = 1627.
             EXPECT_EQ(c.gateway_port, 1627);
             // The limit is that of the u8 type, not 100: 150 is accepted here, while 256 is
             // refused above.
             EXPECT_EQ(c.warn_at_percent, 150);
             // An integer is accepted where a float is expected, though the reverse, `1627.0` for
             // a port, is an error.
             EXPECT_EQ(c.daily_limit_usd, 10.0);
         }},
        {toml_with_required("gateway_port = 0\nmonthly_limit_usd = -inf\ncost_per_million_tokens = nan\n"),
         [](const Config& c) {
             EXPECT_EQ(c.gateway_port, 0);
             EXPECT_EQ(c.monthly_limit_usd, -std::numeric_limits<double>::infinity());
             // NaN is unequal to itself, so it needs isnan. The field is optional, and the
             // dereference relies on the key being present in the text.
             EXPECT_TRUE(std::isnan(*c.cost_per_million_tokens));
         }},
        {toml_with_required("daily_limit_usd = 1e400\n"),
         [](const Config& c) { EXPECT_EQ(c.daily_limit_usd, std::numeric_limits<double>::infinity()); }},
        // texts as written: spaces kept, escapes resolved, literal and multi-line forms
        {"llm_provider = '  p  '\nllm_api_key = \"a\\tb\\u00e9\"\nllm_model = \"\"\"\nm\"\"\"\n"
         "search_provider = '''s'''\nsearch_api_key = \"\"\n",
         [](const Config& c) {
             EXPECT_EQ(c.llm_provider, "  p  ");
             EXPECT_EQ(c.llm_api_key, "a\tb\u00e9");
             // TOML drops a newline that directly follows the opening triple quotes, so the text
             // is "m" and not "\nm".
             EXPECT_EQ(c.llm_model, "m");
             EXPECT_EQ(c.search_provider, "s");
         }},
        // unlisted keys, tables and arrays of tables are skipped, at the root and in the heartbeat;
        // a root key below the heartbeat header belongs to the heartbeat
        {toml_with_required("extra = [1, {a = 2}]\n[other]\nx = 1\n[[many]]\ny = 2\n") +
             std::string(kHeartbeatSection) + "gateway_port = 80\nunknown = 1979-05-27\n",
         [](const Config& c) {
             // The text does contain `gateway_port = 80`, but below the [heartbeat] header. It is
             // skipped there as an unlisted key, and the root port counts as absent and gets 1627.
             EXPECT_EQ(c.gateway_port, 1627);
             EXPECT_EQ(c.heartbeat.interval, "1h");
             EXPECT_EQ(c.heartbeat.jitter_seconds, 5u);
         }},
        // heartbeat by position, an eighth element ignored; dotted keys make a table too
        {toml_with_required(
             "heartbeat = [true, \"1h\", \"09:00\", \"17:00\", \"utc\", false, 9223372036854775807, \"x\"]\n"),
         [](const Config& c) {
             EXPECT_TRUE(c.heartbeat.enabled);
             EXPECT_EQ(c.heartbeat.timezone, "utc");
             // 9223372036854775807 is 2^63 - 1, the largest integer TOML's signed 64-bit range
             // holds, although the field itself is unsigned.
             EXPECT_EQ(c.heartbeat.jitter_seconds, 9223372036854775807u);
         }},
        {toml_with_required(
             "heartbeat.enabled = true\nheartbeat.interval = \"1h\"\nheartbeat.active_hours_start = \"a\"\n"
             "heartbeat.active_hours_end = \"b\"\nheartbeat.timezone = \"local\"\nheartbeat.weekends = true\n"
             "heartbeat.jitter_seconds = 0\n"),
         [](const Config& c) {
             EXPECT_TRUE(c.heartbeat.enabled);
             EXPECT_EQ(c.heartbeat.active_hours_start, "a");
         }},
    };
    for (const auto& c : cases) {
        auto r = Config::deserialize_toml(c.text);
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(r) << c.text << "\n" << r.error().message();
        c.check(*r);
    }
}

// arrays(3) gives "[[[]]]". The parentheses matter: they select the count-and-character
// constructor, where braces would build a string from a list of two characters.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// inline_tables(2) gives "{ t = { t = 1 } }". The key can repeat because each level is a table of
// its own. Every opening takes 6 characters, which the expected columns depend on.
std::string inline_tables(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "{ t = ";
    out += "1";
    for (int i = 0; i < depth; ++i) out += " }";
    return out;
}

// Arrays holding inline tables holding arrays ..., two levels per pair.
std::string mixed(int pairs) {
    // mixed(1) gives "[{ t = 1 }]". Each pair opens with 7 characters, the bracket first and the
    // brace right after it.
    std::string out;
    for (int i = 0; i < pairs; ++i) out += "[{ t = ";
    out += "1";
    for (int i = 0; i < pairs; ++i) out += " }]";
    return out;
}

// The expected column is that of the bracket or brace opening level 129. Refusal has to come
// before parsing, so that a text such as the one with 8,000 arrays is turned away by the depth
// rule and not handed on to be parsed.
TEST(ConfigToml, RefusesNestingDeeperThan128LevelsBeforeParsing) {
    const std::string too_deep = "deep = " + arrays(129) + "\n";
    const std::string refused = "arrays and inline tables nest deeper than 128 levels at line ";
    struct Case {
        std::string name, text, error;  // no error: read
    };
    // With `deep = ` taking 7 characters, level 1 opens at column 8 and level 129 of plain arrays
    // at 8 + 128 = 136. Inline tables advance 6 columns a level: 8 + 128*6 = 776. In the mixed
    // case one extra array stands at column 8 and the pairs start at 9, so level 129 is the brace
    // of pair 64: 9 + 63*7 + 1 = 451. The pair of 128-level values on separate lines shows that
    // the depth falls again when brackets close and does not add up over the text.
    const std::vector<Case> cases = {
        {"8,000 arrays", toml_with_required("deep = " + arrays(8000) + "\n"), refused + "6 column 136"},
        {"129 arrays", toml_with_required(too_deep), refused + "6 column 136"},
        {"129 inline tables", toml_with_required("deep = " + inline_tables(129) + "\n"), refused + "6 column 776"},
        {"129 mixed", toml_with_required("deep = [" + mixed(64) + "]\n"), refused + "6 column 451"},
        {"128 arrays", toml_with_required("deep = " + arrays(128) + "\n"), ""},
        {"128 inline tables", toml_with_required("deep = " + inline_tables(128) + "\n"), ""},
        {"128 mixed, twice", toml_with_required("deep = " + mixed(64) + "\nagain = " + mixed(64) + "\n"), ""},
        // brackets in texts and comments are not nesting
        {"in texts and comments",
         toml_with_required("a = \"" + std::string(200, '[') + "\"\nb = '" + std::string(200, '{') + "'\n# " +
                            std::string(200, '[') + "\nc = \"\"\"\n" + std::string(200, '[') + "\\\"\"\"\n\"\"\"\n" +
                            "d = '''\n" + std::string(200, '{') + "\n'''\ne = \"\\\"" + std::string(200, '[') + "\"\n"),
         ""},
        // ...and end where TOML ends them, so that nesting after them still counts
        {"after an escaped quote", toml_with_required("a = [\"\\\"\", " + arrays(128) + "]\n"),
         refused + "6 column 139"},
        {"after a multi-line text with escaped quotes", toml_with_required("a = \"\"\"x\\\"\"\"y\"\"\"\n" + too_deep),
         refused + "7 column 136"},
        {"after a multi-line text ending in quotes", toml_with_required("a = [\"\"\"x\"\"\"\", " + arrays(128) + "]\n"),
         refused + "6 column 143"},
        {"after a literal text ending in a backslash", toml_with_required("a = ['x\\', " + arrays(128) + "]\n"),
         refused + "6 column 139"},
        {"after quotes in a comment", toml_with_required("# \"\"\" and '''\n" + too_deep), refused + "7 column 136"},
        {"below a table header", toml_with_required("[t]\nx = " + arrays(129) + "\n"), refused + "7 column 133"},
    };
    // Cases without an expected error have to be readable, which also shows that the depth check
    // does not mistake brackets in texts or comments for nesting.
    for (const auto& c : cases) {
        auto r = Config::deserialize_toml(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Texts are read as written, brackets and all.
    auto texts = Config::deserialize_toml(toml_with_required("blocked_commands = \"[[{\\\"\" # ]]] '''\n"));
    // The text ends at the quote after the escaped one, so the value is `[[{"`. The closing
    // brackets and the three single quotes after it belong to a comment, and must neither lower
    // the depth nor open a literal text.
    ASSERT_TRUE(texts) << texts.error().message();
    EXPECT_EQ(texts->blocked_commands, "[[{\"");
}

TEST(ConfigToml, RefusesMoreThanOneMebibyte) {
    // Returns exactly `size` bytes: the required keys and "# ", then enough 'x' to leave room for
    // the final newline. All padding sits in one comment, so size alone decides the result. `size`
    // must exceed the length of the prefix, or the unsigned subtraction wraps around.
    auto padded = [](size_t size) {
        std::string text = toml_with_required("# ");
        text.append(size - text.size() - 1, 'x');
        return text + "\n";
    };
    // 1 << 20 is 1,048,576 bytes. That size itself is still accepted and a single byte more is
    // refused, with a message that has no position.
    auto at_limit = Config::deserialize_toml(padded(1 << 20));
    EXPECT_TRUE(at_limit) << at_limit.error().message();
    auto over = Config::deserialize_toml(padded((1 << 20) + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "the file is larger than 1 MiB");
}

// Gives every optional field a value, so the written text has no gaps. Fields not assigned here,
// such as the provider and model, come from default_config(), so changing those defaults also
// changes the text expected below.
Config full_config() {
    Config c = Config::default_config();
    c.llm_base_url = "http://127.0.0.1:11434";
    c.llm_reasoning_effort = "high";
    c.streaming = false;
    c.assigned_channel = "tg-main";
    c.gateway_port = 8080;
    c.gateway_bind_any = false;
    // An empty text is still a present value and is written as `web_password = ""`; an absent one
    // would leave the line out.
    c.web_password = "";
    c.require_approval = false;
    c.update_server_url = "";
    c.cost_per_million_tokens = 1e-7;
    c.daily_limit_usd = -0.0;
    c.monthly_limit_usd = 12.34;
    c.track_per_agent = false;
    c.warn_at_percent = 255;
    // Covers each kind of escape: quote, backslash, tab, newline, a control character and DEL,
    // with é to be left as it is. The space after \x7f ends the hex escape; a hex digit in its
    // place would be taken into it.
    c.blocked_commands = "a \"quoted\" \\path\\\ttab\nline\x01\x7f é";
    // Filled by position, so the order must match the fields of HeartbeatConfig: enabled,
    // interval, start, end, timezone, weekends, jitter.
    c.heartbeat = {true, "1h", "09:00", "17:00", "utc", false, 9223372036854775807u};
    return c;
}

// Fixes the order of the keys as well as their spelling. The heartbeat section has to come last,
// since a root key written after its header would be read back as a heartbeat key.
TEST(ConfigToml, WritesEveryPresentFieldInItsPlace) {
    EXPECT_EQ(format_toml(full_config()).value(),
              "llm_provider = \"ollama\"\n"
              "llm_api_key = \"\"\n"
              "llm_model = \"gemma4\"\n"
              "llm_base_url = \"http://127.0.0.1:11434\"\n"
              "llm_reasoning_effort = \"high\"\n"
              "streaming = false\n"
              "search_provider = \"duckduckgo\"\n"
              "search_api_key = \"\"\n"
              "assigned_channel = \"tg-main\"\n"
              "gateway_port = 8080\n"
              "gateway_bind_any = false\n"
              "web_password = \"\"\n"
              "require_approval = false\n"
              "update_server_url = \"\"\n"
              "cost_per_million_tokens = 0.0000001\n"
              "daily_limit_usd = -0.0\n"
              "monthly_limit_usd = 12.34\n"
              "track_per_agent = false\n"
              "warn_at_percent = 255\n"
              "blocked_commands = \"a \\\"quoted\\\" \\\\path\\\\\\ttab\\nline\\u0001\\u007F é\"\n"
              "\n"
              "[heartbeat]\n"
              "enabled = true\n"
              "interval = \"1h\"\n"
              "active_hours_start = \"09:00\"\n"
              "active_hours_end = \"17:00\"\n"
              "timezone = \"utc\"\n"
              "weekends = false\n"
              "jitter_seconds = 9223372036854775807\n");
}

TEST(ConfigToml, WrittenTextReadsBackToTheSameRecord) {
    for (const Config& c : {Config::default_config(), full_config()}) {
        auto text = format_toml(c).value();
        auto back = Config::deserialize_toml(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c) << text;
    }
    // NaN gets its own check because comparing records cannot show that it survived. Its sign is
    // dropped on writing: a negated NaN still comes out as plain `nan`.
    Config nan = Config::default_config();
    nan.daily_limit_usd = -std::numeric_limits<double>::quiet_NaN();
    auto text = format_toml(nan).value();
    EXPECT_NE(text.find("daily_limit_usd = nan\n"), std::string::npos);
    EXPECT_TRUE(std::isnan(*Config::deserialize_toml(text)->daily_limit_usd));
}

TEST(ConfigToml, FloatsInPlainDecimalWithTheShortestDigits) {
    struct Case {
        double value;
        std::string_view text;
    };
    // No exponent is ever expected, and whole numbers keep ".0" so that they stay floats in TOML.
    // The digits are the fewest that give the same double back: 0.01 stays short, while 0.1 + 0.2
    // is a different double from 0.3 and needs 17 digits.
    for (auto [value, text] : std::initializer_list<Case>{
             {10.0, "10.0"},
             {100.0, "100.0"},
             {0.01, "0.01"},
             {0.1 + 0.2, "0.30000000000000004"},
             {1e16, "10000000000000000.0"},
             {1.5e-7, "0.00000015"},
             {-2.5, "-2.5"},
             {0.0, "0.0"},
             {std::numeric_limits<double>::infinity(), "inf"},
             {-std::numeric_limits<double>::infinity(), "-inf"},
         }) {
        EXPECT_EQ(format_toml_float(value), text) << value;
    }
    // The ends of the range, where plain decimal gets longest: the largest double has 309 digits
    // before the point, and the smallest has its one digit 324 places after it. The check is on
    // the value read back, which must be exactly equal.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 123456.789e-300}) {
        Config c = Config::default_config();
        c.daily_limit_usd = v;
        EXPECT_EQ(Config::deserialize_toml(format_toml(c).value())->daily_limit_usd, v);
    }
}

TEST(ConfigToml, RefusesWhatTomlCannotHold) {
    Config c = Config::default_config();
    // This is 2^63, one more than the largest TOML integer. It fits the unsigned field, so the
    // writer has to refuse it rather than let it wrap to a negative number.
    c.heartbeat.jitter_seconds = 9223372036854775808u;
    auto r = format_toml(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "heartbeat.jitter_seconds: unsigned 64-bit value 9223372036854775808 is out of range for a TOML integer");

    // Starting again from the defaults removes the oversized jitter, so that the text is the one
    // thing left to refuse. The byte 0xFF cannot occur in UTF-8.
    c = Config::default_config();
    c.llm_model = "bad\xff";
    r = format_toml(c);
    ASSERT_FALSE(r);
    // rfind with position 0 tests whether the message starts with this text; whatever follows it
    // is left open.
    EXPECT_EQ(r.error().message().rfind("llm_model: text is not valid UTF-8", 0), 0u) << r.error().message();
}

// A JSON value in its TOML spelling: texts keep JSON's escapes, which TOML shares (there is
// no DEL in the fixtures), floats take the TOML form, arrays stay inline.
std::string toml_value(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_float: return format_toml_float(v.get<double>());
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            // `out` already holds "[", so a size above 1 means an item has been written and a
            // comma is due: 1 and 2 become "[1, 2]".
            for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + toml_value(item);
            return out + "]";
        }
        // Texts, integers and booleans are spelled alike in both formats. Null has no TOML form
        // and an object would come out in JSON syntax, so neither may reach this point.
        default: return v.dump();
    }
}

// The document as a file holds it: root keys first, each object as a section after them.
std::string toml_of(const nlohmann::ordered_json& doc) {
    // Collected separately because an object can stand between root keys in JSON. Written in
    // place, its header would capture every root key after it. Here {"a":1,"h":{"x":2},"b":3}
    // gives a and b first, then [h] with x.
    std::string keys, sections;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_object()) {
            keys += key + " = " + toml_value(value) + "\n";
            continue;
        }
        sections += "\n[" + key + "]\n";
        for (const auto& [inner, v] : value.items()) sections += inner + " = " + toml_value(v) + "\n";
    }
    return keys + sections;
}

std::string before_position(const std::string& message) { return message.substr(0, message.find(" at line ")); }

// One document read as JSON and as TOML: the same record, or the same complaint.
void expect_read_alike(const nlohmann::ordered_json& doc) {
    const std::string toml = toml_of(doc);
    auto from_json = Config::deserialize(doc.dump());
    auto from_toml = Config::deserialize_toml(toml);
    // When this fails, exactly one reader has refused, and the conditional picks the error of that
    // one. The assertion leaves this helper but not the calling test, which goes on with its next
    // document.
    ASSERT_EQ(from_json.has_value(), from_toml.has_value())
        << toml << (from_json ? from_toml.error() : from_json.error()).message();
    if (from_json) {
        EXPECT_TRUE(*from_json == *from_toml)
            << toml << "JSON: " << from_json->serialize_json() << "\nTOML: " << from_toml->serialize_json();
    } else {
        EXPECT_EQ(before_position(from_toml.error().message()), before_position(from_json.error().message())) << toml;
    }
}

// Every field away from what a fresh record holds, each value one TOML can hold.
Config every_field_set_in_toml() {
    // Add a line here for each new field of Config: the last test fails if a field is null or
    // equals the value in a fresh record. An unsigned 64-bit value must stay within 2^63 - 1 to
    // have a TOML form.
    Config c;
    c.llm_provider = "openai";
    c.llm_api_key = "sk-\"q\"\\";
    c.llm_model = "gpt";
    c.llm_base_url = "https://x/v1";
    c.llm_reasoning_effort = "high";
    c.streaming = false;
    c.search_provider = "brave";
    c.search_api_key = "k";
    c.assigned_channel = "tg1";
    c.gateway_port = 65535;
    c.gateway_bind_any = false;
    c.heartbeat = {true, "1h", "00:00", "23:59", "utc", true, 9223372036854775807u};
    c.web_password = "pw\t/\u00e9\x01";
    c.require_approval = false;
    c.update_server_url = "http://127.0.0.1:9/u";
    c.cost_per_million_tokens = 1e16;
    c.daily_limit_usd = 1e-6;
    c.monthly_limit_usd = -2.5;
    c.track_per_agent = false;
    c.warn_at_percent = 255;
    c.blocked_commands = "rm";
    return c;
}

// Uses the JSON reader as the measure for the TOML reader, so no expected values or messages are
// listed. The complete document is compared first, then variants with one key removed, then the
// heartbeat as an array.
TEST(ConfigToml, ReadsEveryFieldAsTheJsonFormDoes) {
    const Config full = every_field_set_in_toml();
    const auto doc = nlohmann::ordered_json::parse(full.serialize_json());
    // The fixture sets every field the JSON form names, so that one added later is checked too.
    const auto fresh = nlohmann::ordered_json::parse(Config{}.serialize_json());
    for (const auto& [key, value] : doc.items()) {
        EXPECT_FALSE(value.is_null()) << key;
        EXPECT_NE(value, fresh.at(key)) << key;
        if (!value.is_object()) continue;
        // A nested object differs from the fresh one as soon as one of its fields does, so each
        // inner field is compared by itself.
        for (const auto& [inner, v] : value.items()) EXPECT_NE(v, fresh.at(key).at(inner)) << key << "." << inner;
    }
    expect_read_alike(doc);
    EXPECT_EQ(Config::deserialize_toml(format_toml(full).value()).value(), full);

    // Each key left out: refused as missing by both, or given the same value by both.
    expect_read_alike(nlohmann::ordered_json::object());
    for (const auto& [key, value] : doc.items()) {
        SCOPED_TRACE(key);
        // A new copy each time keeps exactly one key missing per round and leaves `doc` unchanged
        // while it is being iterated.
        auto without = doc;
        without.erase(key);
        expect_read_alike(without);
    }
    // A nested record: its table without each key, or its values by position.
    const auto& beat = doc.at("heartbeat");
    auto by_position = doc;
    // Replaces the object with an array, so toml_of now writes the heartbeat as an inline value
    // among the root keys and not as a section.
    by_position["heartbeat"] = nlohmann::ordered_json::array();
    for (const auto& [key, value] : beat.items()) {
        SCOPED_TRACE("heartbeat." + key);
        auto without = doc;
        without["heartbeat"].erase(key);
        expect_read_alike(without);
        // The values arrive in the order serialize_json wrote them, which ordered_json preserves.
        // Reading by position works only if that is also the order in which the readers expect the
        // elements.
        by_position["heartbeat"].push_back(value);
    }
    expect_read_alike(by_position);
    // Drops the last of the seven values. Too few elements is an error, so here both readers are
    // compared on how they refuse a short array.
    by_position["heartbeat"].erase(by_position["heartbeat"].size() - 1);
    expect_read_alike(by_position);
}

}  // namespace
}  // namespace tarvenix::config
