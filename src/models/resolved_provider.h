// What one LLM call talks to, chosen at the start of the call and dropped at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/llm_provider.h"
#include "models/provider_kind.h"

namespace tarvenix::models {

struct ResolvedProvider {
    ProviderKind kind = ProviderKind::Unknown;
    std::string api_key;   // may be empty
    std::string base_url;  // on the stored-record path it may be empty
    std::string model;
    std::optional<std::string> reasoning_effort;  // honoured only when "low", "medium" or "high"
    // The kind has no address of its own and none was configured, so base_url is the OpenAI
    // address standing in; a key is never sent there.
    bool base_url_borrowed = false;
};

// The configuration rule: the kind from `provider`, the configured base address when set and
// not empty, else the kind's default, else the OpenAI default.
ResolvedProvider resolve_from_settings(std::string_view provider, std::string api_key, std::string model,
                                       const std::optional<std::string>& base_url,
                                       std::optional<std::string> reasoning_effort);

// The stored-record rule: the kind from the record's driver, its base address exactly as
// stored (even empty), "medium" effort when `thinking` is exactly 1 and none otherwise.
ResolvedProvider resolve_from_record(std::string_view driver, std::string base_url, std::string model, int64_t thinking,
                                     std::string api_key);

// The refusal for a call that would send a key to an address the operator never configured
// for the kind; none when the call may go ahead.
std::optional<LlmError> refuse_borrowed_address(const ResolvedProvider& provider);

// Keys shorter than this are not masked: they cannot be told from the letters of ordinary
// words ("bad key" with the key "k"), and no service issues such keys.
inline constexpr std::size_t kShortestMaskedKey = 8;

// `text` with every whole occurrence of `key` replaced by SECRET_MASK, when the key is at
// least kShortestMaskedKey bytes long. For any reply text that becomes an error or a log
// record: some services echo the key they were sent.
std::string mask_key(std::string text, std::string_view key);

}  // namespace tarvenix::models
