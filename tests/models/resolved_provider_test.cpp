/*
 * Checks how settings and stored records become a ResolvedProvider, and that a key stays out of
 * the texts shown or logged when a server refuses a call. The resolving tests compare fields
 * directly. The masking tests also run real calls through HttpClient against a local fake server
 * and search the error and log texts; the fake has to start first, because the provider's address
 * comes from it.
 */
#include "models/resolved_provider.h"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "common/secret_mask.h"
#include "fakes/fake_llm_server.h"
#include "models/completion.h"
#include "models/embedding.h"
#include "models/stream.h"
#include "support/log_capture.h"

namespace tarvenix::models {
namespace {

// A missing and an empty base address are treated alike. Ollama and OpenAI then get their own
// default; a kind without one, such as Unknown or AmazonBedrock, gets the OpenAI address and is
// flagged as borrowing it. A given address is used as it is and leaves the flag false.
TEST(ResolveFromSettings, PicksTheBaseAddress) {
    struct Case {
        std::string_view provider;
        std::optional<std::string> base;
        ProviderKind kind;
        std::string want;
        bool borrowed;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"ollama", std::nullopt, ProviderKind::Ollama, "http://127.0.0.1:11434/v1", false},
             {"ollama", "", ProviderKind::Ollama, "http://127.0.0.1:11434/v1", false},
             {"ollama", "http://gpu:11434/v1", ProviderKind::Ollama, "http://gpu:11434/v1", false},
             {"my-server", std::nullopt, ProviderKind::Unknown, "https://api.openai.com/v1", true},
             {"AmazonBedrock", "", ProviderKind::AmazonBedrock, "https://api.openai.com/v1", true},
             {"my-server", "http://box:8080", ProviderKind::Unknown, "http://box:8080", false},
             {"OpenAI", std::nullopt, ProviderKind::OpenAI, "https://api.openai.com/v1", false},
         }) {
        auto r = resolve_from_settings(c.provider, "k", "m", c.base, "whatever");
        EXPECT_EQ(r.kind, c.kind) << c.provider;
        EXPECT_EQ(r.base_url, c.want) << c.provider;
        EXPECT_EQ(r.base_url_borrowed, c.borrowed) << c.provider;
        // The effort is passed on unchecked; whether it is sent is decided when the request is
        // built.
        EXPECT_EQ(r.reasoning_effort, "whatever");
    }
    // A borrowed address is refused only when there is a key to protect.
    auto keyless = resolve_from_settings("my-server", "", "m", std::nullopt, std::nullopt);
    EXPECT_FALSE(refuse_borrowed_address(keyless));
    EXPECT_TRUE(refuse_borrowed_address(resolve_from_settings("my-server", "k", "m", std::nullopt, std::nullopt)));
}

// Unlike settings, a record with an empty address keeps it, and nothing is borrowed. Of the
// numbers tried only 1 switches thinking on, which gives "medium"; 0, 2 and -1 leave the effort
// unset.
TEST(ResolveFromRecord, TakesTheRecordAsStored) {
    for (auto [thinking, effort] : std::initializer_list<std::pair<int64_t, std::optional<std::string>>>{
             {1, "medium"}, {0, std::nullopt}, {2, std::nullopt}, {-1, std::nullopt}}) {
        auto r = resolve_from_record("Anthropic", "", "claude", thinking, "key");
        EXPECT_EQ(r.kind, ProviderKind::Anthropic);
        EXPECT_EQ(r.base_url, "");
        EXPECT_FALSE(r.base_url_borrowed);
        EXPECT_EQ(r.reasoning_effort, effort) << thinking;
    }
}

TEST(MaskKey, AKeyEchoedInARefusalReachesNoErrorAndNoLog) {
    testing::FakeLlmServer fake;
    net::HttpClient client;
    const std::string key = "sk-echo-42";
    fake.set_error(401, fmt::format("invalid key {0} (Bearer {0})", key));
    const std::string masked = fmt::format("invalid key {0} (Bearer {0})", SECRET_MASK);
    auto p = resolve_from_settings("openai", key, "m", fake.chat_base(), std::nullopt);
    auto error_text = [](const auto& result) { return result ? std::string("no error") : result.error().display(); };
    struct Case {
        std::string_view operation;
        std::function<std::string()> run;  // the error text, if any
    };
    for (const auto& c : std::vector<Case>{
             {"complete", [&] { return error_text(complete_with(client, p, "Hi")); }},
             {"complete_json", [&] { return error_text(complete_json_with(client, p, "Hi")); }},
             {"stream",
              [&] {
                  // rx stays alive until the lambda returns, so the call does not see its receiver
                  // gone. Nobody has to read, since a refusal brings no pieces.
                  auto [tx, rx] = bounded_channel<std::string>(4);
                  return error_text(complete_stream_with(client, p, "Hi", std::move(tx)));
              }},
             {"embed",
              [&] {
                  // The result is left aside here, so the masked text has to come from the log for
                  // the checks below to pass.
                  embed_with(client, p, "Hi");
                  return std::string();
              }},
         }) {
        // A new capture for each call keeps one call's log from answering for another's.
        testing::LogCapture logs;
        std::string shown = c.run();
        shown += "\n" + logs.text();
        EXPECT_EQ(shown.find(key), std::string::npos) << c.operation << ": " << shown;
        EXPECT_NE(shown.find(masked), std::string::npos) << c.operation << ": " << shown;
    }
    EXPECT_EQ(mask_key("a  b", ""), "a  b");
}

// A key short enough to be the letters of ordinary words leaves the text as it is; a longer
// one is masked whole wherever it stands.
TEST(MaskKey, OnlyKeysLongEnoughToBeSecretsAreMaskedAndAlwaysWhole) {
    const std::string m(SECRET_MASK);
    struct Case {
        std::string_view text, key;
        std::string want;
    };
    // The limit lies between seven and eight characters: "1234567" stays and "12345678" is masked.
    // Matches are taken from the left without overlap, so ten a's with a key of eight give one
    // mask and "aa".
    for (const auto& c : std::vector<Case>{
             {"bad key", "k", "bad key"},
             {"bad key: key", "key", "bad key: key"},
             {"unknown 1234567", "1234567", "unknown 1234567"},
             {"unknown 12345678", "12345678", "unknown " + m},
             {"sk-abcdefgh,sk-abcdefgh", "sk-abcdefgh", m + "," + m},
             {"aaaaaaaaaa", "aaaaaaaa", m + "aa"},
             {"no key here", "sk-abcdefgh", "no key here"},
         }) {
        EXPECT_EQ(mask_key(std::string(c.text), c.key), c.want) << c.text << " / " << c.key;
    }

    // The same through every call that turns a refusal into an error text.
    testing::FakeLlmServer fake;
    net::HttpClient client;
    // The key "k" used below occurs inside "key"; masking it would garble the server's own words.
    fake.set_error(401, "bad key");
    auto p = resolve_from_settings("openai", "k", "m", fake.chat_base(), std::nullopt);
    auto shown = [](const auto& result) { return result ? std::string("no error") : result.error().display(); };
    auto [tx, rx] = bounded_channel<std::string>(4);
    // All three calls run while the list is built, before the first check. One queue is enough
    // because only one of them streams.
    for (const std::string& text : {shown(complete_with(client, p, "Hi")), shown(complete_json_with(client, p, "Hi")),
                                    shown(complete_stream_with(client, p, "Hi", std::move(tx)))}) {
        EXPECT_NE(text.find("bad key"), std::string::npos) << text;
        EXPECT_EQ(text.find(m), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarvenix::models
