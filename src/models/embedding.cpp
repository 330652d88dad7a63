/*
 * Gets the embedding of a text from the provider's endpoint, and computes a repeatable substitute
 * vector when that yields nothing usable. embed_with drives the sequence: build_embedding_request
 * chooses route, body and key header by API style, the address check runs before the send, and
 * read_vector pulls the numbers out of a 2xx reply. Each failure on that path logs a record and
 * ends in mock_embedding, which hashes the text into a seed, runs a generator from it and scales
 * the result to unit length. Nothing is kept between calls.
 */
#include "models/embedding.h"

#include <bit>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "json/reader.h"
#include "models/json_walk.h"
#include "models/request_forms.h"

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;

// SipHash with one compression and three finalisation rounds, fed incrementally.
class SipHash13 {
public:
    void write(std::string_view bytes) {
        for (unsigned char b : bytes) push(b);
    }
    void push(unsigned char b) {
        // Bytes fill the 64-bit word from its low end: byte 0 is shifted by 0 and byte 3 by 24.
        // Byte 8 starts again at 0, because the full word has been compressed and cleared by then.
        tail_ |= static_cast<uint64_t>(b) << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            compress(tail_);
            tail_ = 0;
        }
    }
    // Closing the hash changes the state, so finish() is called once, after the last byte.
    uint64_t finish() {
        // At most seven bytes wait in tail_ here, which leaves the top byte free for the length
        // modulo 256. For "abc" plus the 0xff marker the length is 4: the four bytes sit at the
        // low end and the 4 in the top byte.
        uint64_t last = tail_ | (static_cast<uint64_t>(length_ & 0xff) << 56);
        compress(last);
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void compress(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    // The key is all zero bits, so the state starts at the bare constants.
    uint64_t v0_ = 0x736f6d6570736575ULL;
    uint64_t v1_ = 0x646f72616e646f6dULL;
    uint64_t v2_ = 0x6c7967656e657261ULL;
    uint64_t v3_ = 0x7465646279746573ULL;
    uint64_t tail_ = 0;
    uint64_t length_ = 0;
};

constexpr uint64_t kMultiplier = 6364136223846793005ULL;
constexpr uint64_t kIncrement = 1442695040888963407ULL;

// A base ending in "/v1//" becomes "/v1", so the joined route gets a single slash. The result is a
// view of the argument's bytes, which must outlive it.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::models::universal"); }

// The numbers of the reply's embedding array, converted to 32-bit floats, read in one pass
// over the text without a tree of its values; none when missing or not JSON.
std::vector<float> read_vector(ApiStyle style, std::string_view reply) {
    static constexpr std::string_view kGenerateContent[] = {"embedding", "values"};
    static constexpr std::string_view kOthers[] = {"data", "", "embedding"};
    if (reply.starts_with("\xEF\xBB\xBF")) reply.remove_prefix(3);  // a byte-order mark, as parsers allow
    auto way = style == ApiStyle::GenerateContent ? std::span<const std::string_view>(kGenerateContent)
                                                  : std::span<const std::string_view>(kOthers);
    std::vector<float> out;
    json::Reader r(reply);
    // The numbers of the array at the end of `way` (other elements are passed over); a value
    // there that is no array leaves none.
    auto numbers = [](json::Reader& at, std::vector<float>& v) {
        if (at.peek() != '[') return at.skip_value();
        return at.begin_array() && at.read_number_elements(v);
    };
    // A syntax error late in the reply, or text after the document, also discards numbers already
    // read, so a cut-off reply cannot pass as a shorter vector.
    if (!read_along(r, way, out, numbers) || !r.at_end()) return {};
    return out;
}

}  // namespace

uint64_t fallback_seed(std::string_view text) {
    SipHash13 h;
    h.write(text);
    h.push(0xff);
    return h.finish();
}

std::vector<float> mock_embedding(std::string_view text) {
    std::vector<float> v(kFallbackDimensions);
    uint64_t state = fallback_seed(text);
    for (float& x : v) {
        // The multiplication relies on unsigned wrap-around modulo 2^64. The next lines map the
        // state onto -1 to 1: a state of 2^63 becomes 0.5, then 0.
        state = state * kMultiplier + kIncrement;
        double d = static_cast<double>(state);
        x = static_cast<float>(d * 0x1p-64 * 2.0 - 1.0);
    }
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    // Guards the division: an all-zero vector has no direction and stays as it is.
    if (sum > 0.0f) {
        float norm = std::sqrt(sum);
        for (float& x : v) x /= norm;
    }
    return v;
}

std::optional<net::Request> build_embedding_request(const ResolvedProvider& p, std::string_view text) {
    switch (api_style(p.kind)) {
        case ApiStyle::Messages: return std::nullopt;
        case ApiStyle::GenerateContent: {
            Json body = {{"content", {{"parts", Json::array({{{"text", text}}})}}}};
            // Only the host is compared. A base path ending in "/v1beta/models" becomes
            // "/v1beta/models/text-embedding-004:embedContent"; p.model is not used for embeddings
            // here.
            if (net::url_host(p.base_url) == kGeminiApiHost) {
                auto req = net::Request::post_json(
                    std::string(strip_trailing_slashes(p.base_url)) + "/text-embedding-004:embedContent",
                    dump_compact(body));
                req.header("x-goog-api-key", p.api_key);
                return req;
            }
            // Another server in front of Gemini: its own route, and no key.
            return net::Request::post_json(p.base_url + "/embeddings", dump_compact(body));
        }
        case ApiStyle::ChatCompletions: {
            // For OpenAI the configured model is replaced by an embedding model; other kinds send
            // p.model unchanged.
            std::string model = p.kind == ProviderKind::OpenAI ? "text-embedding-3-small" : p.model;
            Json body = {{"input", text}, {"model", model}};
            auto req = net::Request::post_json(std::string(strip_trailing_slashes(p.base_url)) + "/embeddings",
                                               dump_compact(body));
            req.header("Authorization", "Bearer " + p.api_key);
            return req;
        }
    }
    return std::nullopt;
}

std::vector<float> embed_with(const net::HttpClient& client, const ResolvedProvider& p, std::string_view text) {
    auto request = build_embedding_request(p, text);
    if (!request) {
        logger()->info("Anthropic provider selected; using deterministic mock embedding.");
        return mock_embedding(text);
    }
    // Must stay ahead of the send, so that a refused provider is not contacted.
    if (auto refused = refuse_borrowed_address(p)) {
        logger()->warn("Embed API request failed: {}. Falling back to mock embedding.", refused->text());
        return mock_embedding(text);
    }
    auto response = client.send(*request);
    if (!response) {
        logger()->warn("Embed API request failed: {}. Falling back to mock embedding.", response.error().message);
        return mock_embedding(text);
    }
    if (response->status < 200 || response->status > 299) {
        logger()->warn("Embed API returned status {} / error: {}. Falling back to mock embedding.",
                       net::status_text(response->status),
                       mask_key(net::decode_text(response->body, response->content_type()), p.api_key));
        return mock_embedding(text);
    }
    std::vector<float> values = read_vector(api_style(p.kind), response->body);
    // Empty covers malformed JSON, a missing or non-array value and an array without numbers
    // alike.
    if (values.empty()) {
        logger()->warn("Failed to parse embedding response JSON. Falling back to mock embedding.");
        return mock_embedding(text);
    }
    return values;
}

}  // namespace tarvenix::models
