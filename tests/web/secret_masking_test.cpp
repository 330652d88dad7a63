/*
 * Checks how secrets are hidden on their way out to a client and restored on their way back in.
 * Outgoing, mask_config replaces the secrets that are set in a configuration, and the list
 * functions put the mask into the JSON for providers and channels. Incoming, keep_masked_secrets
 * reads the mask as "leave the stored value alone" and other text as the new value. Both
 * directions rest on the same kMask text.
 */
#include "web/secret_masking.h"

#include <gtest/gtest.h>

#include "common/secret_mask.h"
#include "web/body.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using tarvenix::testing::kMask;

// An empty key stays empty, so a client can tell "not set" from "set". The password has one more
// state: the second row keeps it absent, the third keeps it an empty string.
TEST(SecretMasking, ConfigShowsTheMaskOnlyWhereASecretIsSet) {
    struct Case {
        std::string llm, search;
        std::optional<std::string> password;
        std::string want_llm, want_search;
        std::optional<std::string> want_password;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"sk-1", "s-2", "pw", kMask, kMask, kMask},
             {"", "", std::nullopt, "", "", std::nullopt},
             {"", "s-2", "", "", kMask, ""},
         }) {
        auto config = config::Config::default_config();
        config.llm_api_key = c.llm;
        config.search_api_key = c.search;
        config.web_password = c.password;
        auto masked = mask_config(config);
        EXPECT_EQ(masked.llm_api_key, c.want_llm) << c.llm;
        EXPECT_EQ(masked.search_api_key, c.want_search) << c.search;
        EXPECT_EQ(masked.web_password, c.want_password) << c.password.value_or("(absent)");
        // With the three raw secrets put back, the copy can equal the original only if mask_config
        // left the other fields as they were.
        masked.llm_api_key = c.llm;
        masked.search_api_key = c.search;
        masked.web_password = c.password;
        EXPECT_EQ(masked, config) << "nothing else changes";
    }
}

TEST(SecretMasking, OnlyTheExactMaskKeepsTheStoredSecret) {
    auto stored = config::Config::default_config();
    stored.llm_api_key = "sk-stored";
    stored.search_api_key = "search-stored";
    stored.web_password = "pw-stored";
    // Three bytes shorter than the mask, so a mere prefix of it: it must be stored as a new
    // secret, like the mask with a space added.
    const std::string seven = kMask.substr(0, kMask.size() - 3);
    struct Case {
        std::string sent;
        std::string want;
    };
    for (const auto& [sent, want] : std::initializer_list<Case>{
             {kMask, "sk-stored"}, {seven, seven}, {kMask + " ", kMask + " "}, {"", ""}, {"sk-new", "sk-new"}}) {
        auto incoming = config::Config::default_config();
        incoming.llm_api_key = sent;
        incoming.search_api_key = sent;
        incoming.web_password = sent;
        keep_masked_secrets(incoming, stored);
        EXPECT_EQ(incoming.llm_api_key, want) << sent;
        // `want` is written for the LLM key, where "sk-stored" means the stored value was kept.
        // The other two fields turn that case into their own stored values, which differ so that a
        // mix-up would show.
        EXPECT_EQ(incoming.search_api_key, want == "sk-stored" ? "search-stored" : want) << sent;
        EXPECT_EQ(incoming.web_password, want == "sk-stored" ? "pw-stored" : want) << sent;
    }
    // The mask stands for "no password" when none is stored.
    auto incoming = config::Config::default_config();
    incoming.web_password = kMask;
    keep_masked_secrets(incoming, config::Config::default_config());
    EXPECT_EQ(incoming.web_password, std::nullopt);
}

// The records name no secret, yet each written entry has the mask in `api_key` or `api_token`.
// Comparing the body as text also fixes the field order.
TEST(SecretMasking, ProviderAndChannelListsNeverCarryASecret) {
    EXPECT_EQ(write_json_answer(mask_llm_providers({})).body, "[]");
    EXPECT_EQ(write_json_answer(mask_channels({})).body, "[]");

    std::vector<db::LlmProviderRecord> providers = {
        {.name = "local",
         .driver = "ollama",
         .base_url = "http://127.0.0.1:11434",
         .model = "m",
         .temperature = 1.0,
         .thinking = 0,
         .max_tokens = std::nullopt,
         .is_default = 1},
        {.name = "big",
         .driver = "openai",
         .base_url = "",
         .model = "g",
         .temperature = 0.7,
         .thinking = 1,
         .max_tokens = 4096,
         .is_default = 0},
    };
    EXPECT_EQ(write_json_answer(mask_llm_providers(providers)).body,
              R"([{"name":"local","driver":"ollama","base_url":"http://127.0.0.1:11434","model":"m",)"
              R"("temperature":1.0,"thinking":0,"max_tokens":null,"api_key":")" +
                  kMask +
                  R"(","is_default":1},)"
                  R"({"name":"big","driver":"openai","base_url":"","model":"g","temperature":0.7,"thinking":1,)"
                  R"("max_tokens":4096,"api_key":")" +
                  kMask + R"(","is_default":0}])");

    std::vector<db::ChannelRecord> channels = {
        {.id = "c1",
         .name = "Bot",
         .channel_type = "whatsapp",
         .config_json = R"({"phone_number_id":"123","verify_token":"v"})",
         .assigned_agent = std::nullopt,
         .last_updated = 99},
        {.id = "c2",
         .name = "Tg",
         .channel_type = "telegram",
         .config_json = "{}",
         .assigned_agent = "Alpha",
         .last_updated = 100},
    };
    // `config_json` stays a JSON string inside the answer, so its quotes come out escaped, and an
    // unassigned agent is written as null rather than left out.
    EXPECT_EQ(write_json_answer(mask_channels(channels)).body,
              R"([{"id":"c1","name":"Bot","channel_type":"whatsapp",)"
              R"("config_json":"{\"phone_number_id\":\"123\",\"verify_token\":\"v\"}","assigned_agent":null,)"
              R"("api_token":")" +
                  kMask +
                  R"("},)"
                  R"({"id":"c2","name":"Tg","channel_type":"telegram","config_json":"{}","assigned_agent":"Alpha",)"
                  R"("api_token":")" +
                  kMask + R"("}])");
}

}  // namespace
}  // namespace tarvenix::web
