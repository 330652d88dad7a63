#include "config/config_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "json/record.h"
#include "web/body.h"
#include "support/test_data.h"

namespace tarvenix::config {
namespace {

using testing::test_data;

Config every_field_set() {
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
    c.heartbeat = {true, "1h", "00:00", "23:59", "utc", false, UINT64_MAX};
    c.web_password = "pw\t/é\x01";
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

constexpr std::string_view kRequired =
    R"("llm_provider":"p","llm_api_key":"","llm_model":"m","search_provider":"s","search_api_key":"")";

std::string with_required(std::string_view more) {
    std::string out = "{" + std::string(kRequired);
    if (!more.empty()) out += "," + std::string(more);
    return out + "}";
}

std::string error_of(std::string_view text) {
    auto c = Config::deserialize(text);
    if (c) return "accepted";
    const std::string& m = c.error().message();
    return m.substr(0, m.find(" at line "));
}

TEST(ConfigJson, WrittenByteForByte) {
    EXPECT_EQ(Config::default_config().serialize_json(), test_data("config/default.json"));
    EXPECT_EQ(every_field_set().serialize_json(), test_data("config/every_field.json"));
    EXPECT_EQ(Config::deserialize(test_data("config/default.json")).value(), Config::default_config());
    EXPECT_EQ(Config::deserialize(test_data("config/every_field.json")).value(), every_field_set());
}

// The configuration's amounts write a sign on every exponent; the answers of the routes,
// which write the record inside their own writer, show the same text.
TEST(ConfigJson, AmountsInExponentFormCarryTheExponentsSign) {
    struct Case {
        double amount;
        std::string_view want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {1e16, "1e+16"},
             {2.5e20, "2.5e+20"},
             {-1e16, "-1e+16"},
             {1.7976931348623157e308, "1.7976931348623157e+308"},
             {1e-6, "1e-6"},
             {1.5e-7, "1.5e-7"},
             {1e15, "1000000000000000.0"},
             {1e-5, "0.00001"},
             {-2.5, "-2.5"},
         }) {
        Config config = Config::default_config();
        config.cost_per_million_tokens = c.amount;
        const std::string text = config.serialize_json();
        EXPECT_NE(text.find(fmt::format(R"("cost_per_million_tokens":{},)", c.want)), std::string::npos)
            << c.want << "\n"
            << text;
        std::string answer;
        json::Writer(answer).value(std::vector<Config>{config});
        EXPECT_EQ(answer, "[" + text + "]") << c.want;
        EXPECT_EQ(Config::deserialize(text).value().cost_per_million_tokens, c.amount) << c.want;
    }
}

TEST(ConfigJson, NonFiniteAmountsAreWrittenAsNullAndReadBackNotSet) {
    Config c = Config::default_config();
    c.daily_limit_usd = std::numeric_limits<double>::infinity();
    c.monthly_limit_usd = std::nan("");
    Config back = Config::deserialize(c.serialize_json()).value();
    EXPECT_EQ(back.daily_limit_usd, std::nullopt);
    EXPECT_EQ(back.monthly_limit_usd, std::nullopt);
}

TEST(ConfigJson, AbsentKeysAndNullsDiffer) {
    Config only = Config::deserialize(with_required("")).value();
    EXPECT_EQ(only.gateway_port, 1627);
    EXPECT_EQ(only.gateway_bind_any, true);
    EXPECT_EQ(only.require_approval, true);
    EXPECT_EQ(only.heartbeat, HeartbeatConfig::default_config());
    EXPECT_EQ(only.streaming, std::nullopt);
    EXPECT_EQ(only.warn_at_percent, std::nullopt);
    EXPECT_EQ(only.blocked_commands, std::nullopt);
    std::string back = only.serialize_json();
    EXPECT_NE(back.find(R"("streaming":null,)"), std::string::npos) << back;
    EXPECT_NE(back.find(R"("cost_per_million_tokens":null,"daily_limit_usd":null,"monthly_limit_usd":null,)"
                        R"("track_per_agent":null,"warn_at_percent":null,"blocked_commands":null})"),
              std::string::npos)
        << back;

    Config nulls =
        Config::deserialize(with_required(R"("gateway_port":null,"gateway_bind_any":null,"require_approval":null)"))
            .value();
    EXPECT_EQ(nulls.gateway_port, std::nullopt);
    EXPECT_EQ(nulls.gateway_bind_any, std::nullopt);
    EXPECT_EQ(nulls.require_approval, std::nullopt);
    EXPECT_NE(nulls.serialize_json().find(R"("gateway_port":null,"gateway_bind_any":null,)"), std::string::npos);

    Config values = Config::deserialize(with_required(R"("daily_limit_usd":10,"llm_base_url":"","warn_at_percent":255,)"
                                                      R"("heartbeat":{"x":[{}],"enabled":true,"interval":"1h",)"
                                                      R"("active_hours_start":"a","active_hours_end":"b",)"
                                                      R"("timezone":"utc","weekends":false,)"
                                                      R"("jitter_seconds":18446744073709551615})"))
                        .value();
    EXPECT_EQ(values.daily_limit_usd, 10.0);
    EXPECT_NE(values.serialize_json().find(R"("daily_limit_usd":10.0)"), std::string::npos);
    EXPECT_EQ(values.llm_base_url, "");
    EXPECT_EQ(values.heartbeat.jitter_seconds, UINT64_MAX);
}

TEST(ConfigJson, ArrayFormTakesThe21ValuesInOrder) {
    std::string first20 = R"(["ollama","","gemma4",null,null,true,"duckduckgo","",null,1627,true,)"
                          R"([false,"30m","08:00","22:00","local",true,30],null,true,null,0.01,10.0,100.0,true,80)";
    std::string last = R"("shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart")";
    EXPECT_EQ(Config::deserialize(first20 + "," + last + "]").value(), Config::default_config());
    EXPECT_EQ(error_of(first20 + "]"), "invalid length 20, expected struct Config with 21 elements");
    EXPECT_EQ(error_of(first20 + "," + last + ",null]"), "trailing characters");
    EXPECT_EQ(error_of("[]"), "invalid length 0, expected struct Config with 21 elements");
}

TEST(ConfigJson, FailuresNameTheirPath) {
    struct Case {
        std::string text;
        std::string_view want;
    };
    std::string beat = R"("heartbeat":[true,"30m","08:00","22:00","local",true,30)";
    for (const auto& [text, want] : std::initializer_list<Case>{
             {with_required(R"("heartbeat":{"enabled":1})"),
              "heartbeat.enabled: invalid type: integer `1`, expected a boolean"},
             {with_required(R"("heartbeat":null)"), "heartbeat: invalid type: null, expected struct HeartbeatConfig"},
             {with_required(R"("heartbeat":{})"), "heartbeat: missing field `enabled`"},
             {R"({"heartbeat":{"enabled":true)", "heartbeat.?: EOF while parsing an object"},
             {with_required(R"("heartbeat":{"enabled":true,)"), "heartbeat.?: trailing comma"},
             {with_required(beat + "]"), "accepted"},
             {with_required(beat + ",8]"), "heartbeat: trailing characters"},
             {with_required(R"("heartbeat":[true,"30m","08:00","22:00","local",true])"),
              "heartbeat: invalid length 6, expected struct HeartbeatConfig with 7 elements"},
             {with_required(R"("gateway_port":1627.0)"),
              "gateway_port: invalid type: floating point `1627.0`, expected u16"},
             {with_required(R"("gateway_port":1.627e3)"),
              "gateway_port: invalid type: floating point `1627.0`, expected u16"},
             {with_required(R"("gateway_port":65536)"), "gateway_port: invalid value: integer `65536`, expected u16"},
             {with_required(R"("gateway_port":-1)"), "gateway_port: invalid value: integer `-1`, expected u16"},
             {with_required(R"("gateway_port":"1627")"), R"(gateway_port: invalid type: string "1627", expected u16)"},
             {with_required(R"("warn_at_percent":256)"), "warn_at_percent: invalid value: integer `256`, expected u8"},
             {with_required(
                  R"("heartbeat":{"enabled":true,"interval":"","active_hours_start":"",)"
                  R"("active_hours_end":"","timezone":"","weekends":true,"jitter_seconds":18446744073709551616})"),
              "heartbeat.jitter_seconds: invalid type: floating point `1.8446744073709552e19`, expected u64"},
             {with_required(R"("daily_limit_usd":"10")"),
              R"(daily_limit_usd: invalid type: string "10", expected f64)"},
             {with_required(R"("streaming":"true")"), R"(streaming: invalid type: string "true", expected a boolean)"},
             {with_required(R"("streaming":1)"), "streaming: invalid type: integer `1`, expected a boolean"},
             {with_required(R"("llm_model":"m")"), "duplicate field `llm_model`"},
             {with_required(R"("llm_base_url":null,"llm_base_url":"x")"), "duplicate field `llm_base_url`"},
             {with_required(R"("LLM_PROVIDER":1,"LLM_PROVIDER":2)"), "accepted"},
             {R"({"LLM_PROVIDER":"p"})", "missing field `llm_provider`"},
             {R"({"llm_api_key":"","llm_model":"m","search_provider":"s"})", "missing field `llm_provider`"},
             {R"({"gateway_port":"x"})", R"(gateway_port: invalid type: string "x", expected u16)"},
             {R"({"llm_provider":"p" "x"})", "expected `,` or `}`"},
             {R"({"llm_provider":"p",})", "trailing comma"},
             {R"({"llm_provider":tru})", "llm_provider: expected ident"},
             {"\"config\"", R"(invalid type: string "config", expected struct Config)"},
             {"5", "invalid type: integer `5`, expected struct Config"},
             {"true", "invalid type: boolean `true`, expected struct Config"},
             {"null", "invalid type: null, expected struct Config"},
             {R"(["p","","m",null,null,null,"s","",null,"9"])", R"([9]: invalid type: string "9", expected u16)"},
             {R"(["p","","m",null,null,null,"s","",null,9,true,{"enabled":0}])",
              "[11].enabled: invalid type: integer `0`, expected a boolean"},
         }) {
        EXPECT_EQ(error_of(text), want) << text;
    }
    EXPECT_EQ(Config::deserialize(with_required(R"("heartbeat":{"enabled":1})")).error().message(),
              "heartbeat.enabled: invalid type: integer `1`, expected a boolean at line 1 column 119");
}

// A Config inside a larger body, as the agent creation request holds one.
struct Holder {
    Config config;
};
json::Fields<Holder> json_fields(json::Tag<Holder>) { return {"Holder", {json::field("config", &Holder::config)}}; }

TEST(ConfigJson, InsideARequestBody) {
    std::string body = R"({"config":{"llm_provider":"p","heartbeat":{"jitter_seconds":-1}}})";
    auto refused = web::extract_json_body<Holder>("application/json", body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 422);
    EXPECT_EQ(refused.error().body,
              "Failed to deserialize the JSON body into the target type: config.heartbeat.jitter_seconds: "
              "invalid value: integer `-1`, expected u64 at line 1 column 62");
    auto settings = web::extract_json_body<Config>("application/json", test_data("config/default.json") + "trailing");
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, Config::default_config());
}

}  // namespace
}  // namespace tarvenix::config
