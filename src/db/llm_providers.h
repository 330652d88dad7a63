// The configured LLM providers, one row of llm_providers each, at most one marked default.
// A provider's API key lives in the credential store (provider_key_id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct LlmProviderRecord {
    std::string name;  // primary key, case-sensitive
    std::string driver;
    std::string base_url;
    std::string model;
    double temperature = 0.0;
    int32_t thinking = 0;  // 1 asks for reasoning
    std::optional<int32_t> max_tokens;
    int32_t is_default = 0;  // 1 marks the default

    bool operator==(const LlmProviderRecord&) const = default;
};

// Stores the record, replacing a row of the same name. The first row of the table always
// becomes the default; a row stored as default clears the flag of every other row. All
// of it in one transaction, so a failure leaves the table as it was.
Status save_llm_provider(const LlmProviderRecord& record);
Result<std::vector<LlmProviderRecord>> list_llm_providers();
Result<std::optional<LlmProviderRecord>> get_llm_provider(std::string_view name);
// The first row whose is_default is exactly 1, else the first row, else none.
Result<std::optional<LlmProviderRecord>> get_default_llm_provider();
// The row of this name, else what get_default_llm_provider gives, in one statement; an
// empty name asks for the default alone.
Result<std::optional<LlmProviderRecord>> get_llm_provider_or_default(std::string_view name);
Status delete_llm_provider(std::string_view name);

}  // namespace tarvenix::db
