// Embeddings: the configured provider's vector when its API style has an embedding endpoint
// and the request succeeds, otherwise a fallback vector computed from the text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

inline constexpr size_t kFallbackDimensions = 1536;

// The host that marks the Gemini API's own address, compared with a base address's host.
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";

// SipHash-1-3 with the all-zero key over the text's bytes followed by the byte 0xFF.
uint64_t fallback_seed(std::string_view text);

// 1536 values of unit length from an LCG seeded with fallback_seed; the same text gives the
// same vector, bit for bit, on every machine.
std::vector<float> mock_embedding(std::string_view text);

// The embedding request for the provider's style; none for the Messages style, which has no
// embedding endpoint.
std::optional<net::Request> build_embedding_request(const ResolvedProvider& provider, std::string_view text);

// The provider's vector, or the fallback vector after one log record saying why. Never fails.
std::vector<float> embed_with(const net::HttpClient& client, const ResolvedProvider& provider, std::string_view text);

}  // namespace tarvenix::models
