/*
 * Checks the table of provider kinds from two sides: how a name typed by a user is reduced and
 * matched to a kind, and which names, API style and default address each kind has. The tests walk
 * the kinds by number through kind_at, so they cover a new kind as soon as kProviderKindCount
 * includes it. The fixed counts and the data file then have to be brought up to date along with
 * the table.
 */
#include "models/provider_kind.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvenix::models {
namespace {

// Relies on the enumerators running from 0 without gaps up to kProviderKindCount.
ProviderKind kind_at(size_t i) { return static_cast<ProviderKind>(i); }

// These names are written into the compared table, so a changed spelling here needs the same
// change in the data file. The switch has no default, which lets a compiler warn when a style is
// added; "?" is for a value outside the enum.
std::string_view style_name(ApiStyle s) {
    switch (s) {
        case ApiStyle::ChatCompletions: return "ChatCompletions";
        case ApiStyle::Messages: return "Messages";
        case ApiStyle::GenerateContent: return "GenerateContent";
    }
    return "?";
}

TEST(ProviderKind, ParsesAliasesAfterUnicodeReduction) {
    // Every alias of the table names its own kind.
    for (size_t i = 0; i < kProviderKindCount; ++i) {
        for (auto alias : aliases(kind_at(i))) EXPECT_EQ(parse_provider_kind(alias), kind_at(i)) << alias;
    }
    struct Case {
        std::string_view in;
        ProviderKind want;
    };
    // The input is lower-cased and stripped of what is neither letter nor digit, then has to equal
    // an alias as a whole: " open-ai\t\n" becomes "openai" and matches. A kind's full name is not
    // always an alias, so "Cloudflare" is found but "Cloudflare AI Gateway", reduced to
    // "cloudflareaigateway", is not.
    for (auto [in, want] : std::initializer_list<Case>{
             {"OpenAI", ProviderKind::OpenAI},
             {"Open AI", ProviderKind::OpenAI},
             {"open_ai", ProviderKind::OpenAI},
             {"OPENAI", ProviderKind::OpenAI},
             {" open-ai\t\n", ProviderKind::OpenAI},
             {"Google Gemini", ProviderKind::GoogleGemini},
             {"gemini-pro", ProviderKind::Unknown},
             {"Cloudflare", ProviderKind::CloudflareAIGateway},
             {"Cloudflare AI Gateway", ProviderKind::Unknown},
             {"Vercel", ProviderKind::VercelAIGateway},
             {"Vercel AI Gateway", ProviderKind::Unknown},
             {"DS4", ProviderKind::Ds4LocalDeepSeekV4},
             {"z.ai", ProviderKind::ZAI},
             {"x-ai", ProviderKind::XAIGrok},
             {"Grok", ProviderKind::XAIGrok},
             {"LM Studio", ProviderKind::LMStudio},
             {"vLLM", ProviderKind::VLLM},
             {"", ProviderKind::Unknown},
             {"-_.!? ", ProviderKind::Unknown},
             {"alibaba", ProviderKind::Unknown},
             {"moonshotkimi", ProviderKind::Unknown},
             {"my-server", ProviderKind::Unknown},
             {"open", ProviderKind::Unknown},          // no prefix matching
             {"openaix", ProviderKind::Unknown},       // nor partial
             {"opén ai", ProviderKind::Unknown},       // a non-ASCII letter stays and matches nothing
             {"ＯｐｅｎＡＩ", ProviderKind::Unknown},  // full-width letters are letters too
             {"OPENAİ", ProviderKind::OpenAI},         // İ lower-cases to i and a combining dot, which goes
             {"open\u0301ai", ProviderKind::OpenAI},   // combining marks go
             {"Ollama 🦙", ProviderKind::Ollama},    // symbols go
             {"open\xff"
              "ai",
              ProviderKind::OpenAI},          // so do invalid bytes
             {"ds٤", ProviderKind::Unknown},  // a digit of another script is kept as it is
         }) {
        EXPECT_EQ(parse_provider_kind(in), want) << in;
    }
}

TEST(ProviderKind, AliasesAreLowerCaseAlphanumericAndUnique) {
    std::set<std::string_view> seen;
    size_t count = 0;
    for (size_t i = 0; i < kProviderKindCount; ++i) {
        for (auto alias : aliases(kind_at(i))) {
            ++count;
            // The insertion fails for an alias seen before. Two kinds sharing one would make the
            // lookup ambiguous.
            EXPECT_TRUE(seen.insert(alias).second) << alias;
            // Input is reduced before the lookup, so an alias with a capital or a hyphen could
            // never be matched.
            for (char c : alias) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << alias;
        }
    }
    EXPECT_EQ(count, 85u);
    EXPECT_EQ(kProviderKindCount, 66u);
    // Unknown is the result when nothing matches, so it has no alias of its own.
    EXPECT_TRUE(aliases(ProviderKind::Unknown).empty());
}

// One line per kind: number, display name, aliases, API style and default address, compared
// with the reviewed table in tests/data.
TEST(ProviderKind, DisplayNamesStylesAndDefaultAddresses) {
    std::string got;
    size_t with_default = 0;
    for (size_t i = 0; i < kProviderKindCount; ++i) {
        auto k = kind_at(i);
        std::string names;
        for (auto a : aliases(k)) names += (names.empty() ? "" : ",") + std::string(a);
        auto base = default_base_url(k);
        // Adds 1 for a kind that has a default address and 0 for one that has none.
        with_default += base.has_value();
        // The number is part of the line, so moving an enumerator shows as a difference even if
        // its names stay the same.
        got += fmt::format("{}\t{}\t{}\t{}\t{}\n", i, display_name(k), names.empty() ? "-" : names,
                           style_name(api_style(k)), base.value_or("-"));
    }
    // If the file cannot be opened, want stays empty and the comparison below fails, so a missing
    // table does not pass unnoticed.
    std::ifstream in(std::string(TARVENIX_TEST_DATA) + "/provider_kinds.tsv");
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
    EXPECT_EQ(with_default, 31u);

    // Shapes the request forms rely on.
    EXPECT_EQ(default_base_url(ProviderKind::Ollama), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(default_base_url(ProviderKind::Unknown), std::nullopt);
    EXPECT_EQ(default_base_url(ProviderKind::AmazonBedrock), std::nullopt);
    EXPECT_EQ(default_base_url(ProviderKind::Anthropic), default_base_url(ProviderKind::AnthropicMessagesAPI));
    // The Messages address is the complete endpoint, whereas the Gemini one below stops at /models
    // because the model name follows it.
    EXPECT_TRUE(default_base_url(ProviderKind::Anthropic)->ends_with("/v1/messages"));
    EXPECT_TRUE(default_base_url(ProviderKind::GoogleGemini)->ends_with("/models"));
    EXPECT_EQ(default_base_url(ProviderKind::QwenCloud), default_base_url(ProviderKind::AlibabaModelStudio));
    EXPECT_EQ(default_base_url(ProviderKind::QwenDashScope), default_base_url(ProviderKind::AlibabaModelStudio));
    EXPECT_EQ(display_name(ProviderKind::Unknown), "Unknown");
    EXPECT_EQ(display_name(ProviderKind::XAIGrok), "XAIGrok");
}

}  // namespace
}  // namespace tarvenix::models
