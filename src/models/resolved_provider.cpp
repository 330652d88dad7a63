/*
 * Turns the configured settings or a stored record into the ResolvedProvider of one call, and
 * guards the key it carries. Only the settings path can borrow an address and flag it, so a call
 * built from a record is not refused for that reason. The refusal has to be asked for before a
 * request goes out, as complete_stream_with does.
 */
#include "models/resolved_provider.h"

#include <fmt/format.h>

#include "common/secret_mask.h"

namespace tarvenix::models {

ResolvedProvider resolve_from_settings(std::string_view provider, std::string api_key, std::string model,
                                       const std::optional<std::string>& base_url,
                                       std::optional<std::string> reasoning_effort) {
    ResolvedProvider r;
    r.kind = parse_provider_kind(provider);
    r.api_key = std::move(api_key);
    r.model = std::move(model);
    r.reasoning_effort = std::move(reasoning_effort);
    if (base_url && !base_url->empty()) {
        r.base_url = *base_url;
    } else if (auto own = default_base_url(r.kind)) {
        r.base_url = std::string(*own);
    } else {
        // Dereferenced unchecked, so this relies on default_base_url having an address for OpenAI.
        r.base_url = std::string(*default_base_url(ProviderKind::OpenAI));
        r.base_url_borrowed = true;
    }
    return r;
}

ResolvedProvider resolve_from_record(std::string_view driver, std::string base_url, std::string model, int64_t thinking,
                                     std::string api_key) {
    ResolvedProvider r;
    r.kind = parse_provider_kind(driver);
    r.api_key = std::move(api_key);
    r.base_url = std::move(base_url);
    r.model = std::move(model);
    if (thinking == 1) r.reasoning_effort = "medium";
    return r;
}

std::optional<LlmError> refuse_borrowed_address(const ResolvedProvider& provider) {
    // Without a key the borrowed address may be used, since there is nothing to leak.
    if (!provider.base_url_borrowed || provider.api_key.empty()) return std::nullopt;
    return LlmError::api(fmt::format(
        "No base address is configured for provider kind {}; set llm_base_url (the API key is not sent to {})",
        display_name(provider.kind), provider.base_url));
}

std::string mask_key(std::string text, std::string_view key) {
    if (key.size() < kShortestMaskedKey) return text;
    // The search resumes behind the inserted mask, so the loop ends even if the mask itself held
    // the key.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + SECRET_MASK.size())) {
        text.replace(at, key.size(), SECRET_MASK);
    }
    return text;
}

}  // namespace tarvenix::models
