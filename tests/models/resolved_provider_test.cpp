#include "models/resolved_provider.h"

#include <gtest/gtest.h>

namespace tarvenix::models {
namespace {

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
        EXPECT_EQ(r.reasoning_effort, "whatever");
    }
    // A borrowed address is refused only when there is a key to protect.
    auto keyless = resolve_from_settings("my-server", "", "m", std::nullopt, std::nullopt);
    EXPECT_FALSE(refuse_borrowed_address(keyless));
    EXPECT_TRUE(refuse_borrowed_address(resolve_from_settings("my-server", "k", "m", std::nullopt, std::nullopt)));
}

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

}  // namespace
}  // namespace tarvenix::models
