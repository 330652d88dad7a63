/*
 * Checks how embed_with turns a text into a vector: it sends a request in the provider's style,
 * reads the numbers from the reply, and on failure returns mock_embedding of the same text with a
 * log record, so the caller gets a vector and no error. The first test pins that fallback vector
 * to recorded figures. The request, reply and failure tests run against the fake server, where a
 * reply is registered before the call and has to replace the earlier one for its path. The address
 * rules are tested on build_embedding_request alone, without a connection.
 */
#include "models/embedding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_llm_server.h"
#include "support/closed_port.h"
#include "support/log_capture.h"

namespace tarvenix::models {
namespace {

using testing::FakeLlmServer;
using testing::LogCapture;
using testing::Reply;

// The argument order is base, model, key, while ResolvedProvider is filled key, base, model. All
// three are strings, so the compiler does not notice a swap.
ResolvedProvider embedding_provider(ProviderKind kind, std::string base, std::string model = "local-embed",
                                    std::string key = "sk-embed") {
    return ResolvedProvider{kind, std::move(key), std::move(base), std::move(model), std::nullopt, false};
}

// Compares bytes, not values, so 0.0 and -0.0 differ and a change in the last bit shows. Sizes are
// compared first, which keeps memcmp inside both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The seed computed from the text starts a generator whose values are then scaled to unit length.
// A change to the seed, the constants or the arithmetic gives other vectors for the same texts,
// which these figures bring to light.
TEST(FallbackVector, ReproducesTheKnownFiguresBitForBit) {
    EXPECT_EQ(fallback_seed(""), 0x30406EA523C53DEFULL);
    EXPECT_EQ(fallback_seed("abc"), 0xEF09E0F4895A251DULL);

    // The first value before normalisation: one step of the generator from the seed.
    uint64_t state = 0xEF09E0F4895A251DULL * 6364136223846793005ULL + 1442695040888963407ULL;
    // The multiplication and addition wrap modulo 2^64. Scaling by 2^-64 gives a fraction, here
    // about 0.30022; doubling it and taking away 1 maps it to the range from -1 to 1. Nine
    // significant digits are enough to tell any two floats apart.
    EXPECT_EQ(fmt::format("{:.9g}", static_cast<float>(static_cast<double>(state) * 0x1p-64 * 2.0 - 1.0)),
              "-0.399560302");

    auto abc = mock_embedding("abc");
    ASSERT_EQ(abc.size(), 1536u);
    // The same value after normalisation: -0.39956 divided by the vector's length of about 22.378.
    EXPECT_EQ(fmt::format("{:.9g}", abc[0]), "-0.0178551208");
    // The whole vector, as recorded; a changed compiler flag (contraction, fast math) shows here.
    EXPECT_EQ(fallback_seed(std::string_view(reinterpret_cast<const char*>(abc.data()), abc.size() * sizeof(float))),
              0x11a78aed720093a9ULL);

    for (std::string_view text : {std::string_view(""), std::string_view("abc"), std::string_view("Grüße, 世界")}) {
        auto v = mock_embedding(text);
        ASSERT_EQ(v.size(), 1536u);
        double sum = 0;
        // Summed in double, so that the rounding of 1536 additions stays far below the tolerance.
        for (float x : v) {
            EXPECT_LE(std::fabs(x), 1.0f);
            sum += static_cast<double>(x) * x;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << text;
        EXPECT_TRUE(same_bits(v, mock_embedding(text))) << text;
    }
    EXPECT_FALSE(same_bits(mock_embedding("abc"), mock_embedding("abd")));
}

TEST(Embedding, AsksEachStylesEndpoint) {
    FakeLlmServer fake;
    net::HttpClient client;
    struct Case {
        ResolvedProvider p;
        std::string target;
        std::optional<std::string> auth;    // Authorization
        std::optional<std::string> google;  // x-goog-api-key
        std::string body;
    };
    // The chat style drops trailing slashes, so "///" still leads to /v1/embeddings. For OpenAI
    // the model "local-embed" is replaced by text-embedding-3-small, while Ollama and Unknown keep
    // it. An empty key still sends an authorization header, which arrives as the bare word
    // "Bearer". The Gemini body names no model.
    for (const auto& c : std::vector<Case>{
             {embedding_provider(ProviderKind::OpenAI, fake.chat_base() + "///"), "/v1/embeddings", "Bearer sk-embed",
              std::nullopt, R"({"input":"abc","model":"text-embedding-3-small"})"},
             {embedding_provider(ProviderKind::Ollama, fake.chat_base() + "/"), "/v1/embeddings", "Bearer sk-embed",
              std::nullopt, R"({"input":"abc","model":"local-embed"})"},
             {embedding_provider(ProviderKind::Unknown, fake.chat_base(), "local-embed", ""), "/v1/embeddings",
              "Bearer", std::nullopt, R"({"input":"abc","model":"local-embed"})"},
             // Not the Gemini API's own host: its base address unchanged, and no key at all.
             {embedding_provider(ProviderKind::GoogleGemini, fake.gemini_base() + "/"), "/v1beta/models//embeddings",
              std::nullopt, std::nullopt, R"({"content":{"parts":[{"text":"abc"}]}})"},
         }) {
        auto v = embed_with(client, c.p, "abc");
        // Each number is exact in binary, so plain equality holds, and the fallback vector with
        // its 1536 values could not pass for this one.
        EXPECT_EQ(v, (std::vector<float>{0.25f, -0.5f, 1.0f})) << c.target;
        auto got = fake.last_request();
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.header("authorization"), c.auth) << c.target;
        EXPECT_EQ(got.header("x-goog-api-key"), c.google) << c.target;
        EXPECT_EQ(got.body, c.body);
    }
}

// The reply is read in one pass, not parsed into a tree: what a tree would give is kept,
// whatever else the reply holds around the numbers.
TEST(Embedding, ReadsTheNumbersWhereverTheReplyPutsThem) {
    FakeLlmServer fake;
    net::HttpClient client;
    auto chat = embedding_provider(ProviderKind::OpenAI, fake.chat_base());
    auto gemini = embedding_provider(ProviderKind::GoogleGemini, fake.gemini_base());
    struct Case {
        // A reference, so chat and gemini have to outlive the cases.
        const ResolvedProvider& p;
        std::string reply;
        std::vector<float> want;  // empty: the fallback vector
    };
    // Only the embedding directly inside the first element of data counts: the 9 nested under "x"
    // and the 7 of the second element are passed over. Values in the list that are not numbers are
    // skipped, so [[1],{"a":2},0.5,true] gives 0.5. If data occurs twice the last one wins, even
    // when it is the unusable 7. Text after the document, a trailing comma or a cut-off end spoils
    // the whole reply, although good numbers came before it.
    for (const auto& c : std::vector<Case>{
             {chat,
              R"({"object":"list","data":[{"index":0,"x":{"embedding":[9]},"embedding":[1,-2.5e0,3E-1]},)"
              R"({"embedding":[7]}],"usage":{"total_tokens":3}})",
              {1.0f, -2.5f, 0.3f}},
             {chat,
              "\xEF\xBB\xBF"
              R"( {"data":[{"embedding":[[1],{"a":2},0.5,true]}]} )",
              {0.5f}},
             {chat, R"({"data":[{"embedding":[1]}],"data":[{"embedding":[2]}]})", {2.0f}},
             {chat, R"({"data":[{"embedding":[1]}],"data":7})", {}},
             {chat, R"({"data":[{"embedding":[1]}]} [])", {}},
             {chat, R"({"data":[{"embedding":[1,]}]})", {}},
             {chat, R"({"data":[{"embedding":[1]}], "rest": [)", {}},
             {chat, R"({"embedding":{"values":[1]}})", {}},
             {gemini, R"({"embedding":{"values":[0.125,-4]},"data":[{"embedding":[5]}]})", {0.125f, -4.0f}},
             {gemini, R"({"embedding":[1]})", {}},
         }) {
        // Both paths get the reply, since a case asks only the one that belongs to its style.
        fake.http().on("POST", "/v1/embeddings", Reply::json(c.reply));
        fake.http().on("POST", "/v1beta/models/embeddings", Reply::json(c.reply));
        auto v = embed_with(client, c.p, "abc");
        if (c.want.empty()) {
            EXPECT_TRUE(same_bits(v, mock_embedding("abc"))) << c.reply;
        } else {
            EXPECT_EQ(v, c.want) << c.reply;
        }
    }
}

TEST(Embedding, ChoosesTheGeminiAddressByExactHost) {
    struct Case {
        std::string base;
        std::string url;
        bool key;
    };
    // On Gemini's own host the model "g" gives way to text-embedding-004, trailing slashes go and
    // the key is sent. A host that merely begins with that name, or an address with the name in
    // its path, is a different server and gets no key.
    for (const auto& c : std::initializer_list<Case>{
             {"https://generativelanguage.googleapis.com/v1beta/models",
              "https://generativelanguage.googleapis.com/v1beta/models/text-embedding-004:embedContent", true},
             {"https://generativelanguage.googleapis.com/v1beta/models//",
              "https://generativelanguage.googleapis.com/v1beta/models/text-embedding-004:embedContent", true},
             {"https://generativelanguage.googleapis.com.evil.example/v1beta/models",
              "https://generativelanguage.googleapis.com.evil.example/v1beta/models/embeddings", false},
             {"https://proxy.example/generativelanguage.googleapis.com",
              "https://proxy.example/generativelanguage.googleapis.com/embeddings", false},
         }) {
        auto req = build_embedding_request(embedding_provider(ProviderKind::GoogleGemini, c.base, "g", "g-key"), "abc");
        ASSERT_TRUE(req);
        EXPECT_EQ(req->url, c.url);
        bool has_key = std::ranges::any_of(
            req->headers, [](const auto& h) { return h.first == "x-goog-api-key" && h.second == "g-key"; });
        EXPECT_EQ(has_key, c.key) << c.base;
    }
    // No embedding request is built for the Messages style; embed_with answers for Anthropic with
    // the mock vector.
    EXPECT_FALSE(build_embedding_request(embedding_provider(ProviderKind::AnthropicMessagesAPI, "http://x"), "abc"));
}

TEST(Embedding, EveryFailureGivesTheFallbackVectorWithItsRecord) {
    FakeLlmServer fake;
    net::HttpClient client;
    // One vector serves the whole table, because the text is "abc" each time and the fallback is
    // computed from the text alone.
    const auto fallback = mock_embedding("abc");
    auto chat = embedding_provider(ProviderKind::OpenAI, fake.chat_base());
    struct Case {
        std::optional<Reply> reply;  // none: nothing listens
        ResolvedProvider p;
        spdlog::level::level_enum level;
        std::string record;  // the start of the one log record
    };
    testing::ClosedPort port;
    ASSERT_NE(port.port(), 0);
    const std::string closed = port.url() + "/v1";
    // An error status is logged with its code and the reply's body. A reply without a single
    // usable number counts as a parse failure, whether its list is missing, empty or filled with
    // other types. Anthropic is logged as info, since the mock vector is the normal result there.
    for (const auto& c : std::vector<Case>{
             {Reply::text("bad key", 401), chat, spdlog::level::warn,
              "Embed API returned status 401 Unauthorized / error: bad key. Falling back to mock embedding."},
             {Reply::text("gone", 404), chat, spdlog::level::warn,
              "Embed API returned status 404 Not Found / error: gone. Falling back to mock embedding."},
             {Reply::json(R"({"data":[]})"), chat, spdlog::level::warn,
              "Failed to parse embedding response JSON. Falling back to mock embedding."},
             {Reply::json(R"({"data":[{"embedding":[]}]})"), chat, spdlog::level::warn, "Failed to parse embedding"},
             {Reply::json(R"({"data":[{"embedding":["x",null]}]})"), chat, spdlog::level::warn,
              "Failed to parse embedding"},
             {Reply::json(R"({"data":{"embedding":[1]}})"), chat, spdlog::level::warn, "Failed to parse embedding"},
             {Reply::text("<html>", 200, "text/html"), chat, spdlog::level::warn, "Failed to parse embedding"},
             {std::nullopt, embedding_provider(ProviderKind::GoogleGemini, closed + "/models", "g", "SECRET"),
              spdlog::level::warn,
              "Embed API request failed: error sending request for url (" + closed + "/models/embeddings)"},
             {std::nullopt, embedding_provider(ProviderKind::Anthropic, fake.messages_url()), spdlog::level::info,
              "Anthropic provider selected; using deterministic mock embedding."},
             {std::nullopt, resolve_from_settings("my-server", "sk-embed", "m", std::nullopt, std::nullopt),
              spdlog::level::warn, "Embed API request failed: No base address is configured"},
         }) {
        if (c.reply) fake.http().on("POST", "/v1/embeddings", *c.reply);
        size_t before = fake.requests().size();
        // Made anew for each case just before the call, so the one record counted below comes from
        // this call.
        LogCapture logs;
        auto v = embed_with(client, c.p, "abc");
        EXPECT_TRUE(same_bits(v, fallback)) << c.record;
        // Fatal, because the checks below index the first record.
        ASSERT_EQ(logs.records().size(), 1u) << logs.text();
        EXPECT_EQ(logs.records()[0].level, c.level) << c.record;
        EXPECT_EQ(logs.records()[0].target, "tarvenix::models::universal");
        EXPECT_TRUE(logs.records()[0].message.starts_with(c.record)) << logs.records()[0].message;
        // "SECRET" is the key of the closed-port case; the others use "sk-embed".
        EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
        EXPECT_EQ(logs.text().find("sk-embed"), std::string::npos) << logs.text();
        // Without a reply the fake must not be reached: the call goes to the closed port or sends
        // nothing.
        if (!c.reply) {
            EXPECT_EQ(fake.requests().size(), before) << c.record;
        }
    }
    // One number is enough for a success. The "x" is dropped and the 2 moves up, so the vector is
    // shorter than the list.
    fake.http().on("POST", "/v1/embeddings", Reply::json(R"({"data":[{"embedding":[0.5,"x",2]}]})"));
    EXPECT_EQ(embed_with(client, chat, "abc"), (std::vector<float>{0.5f, 2.0f}));
}

}  // namespace
}  // namespace tarvenix::models
