/*
 * Accepts or refuses names by their text alone, measuring the length after trimming, so outer
 * white space never counts towards the limit.
 */
#include "config/agent_name.h"

#include "common/unicode.h"

namespace tarvenix::config {

Result<std::string> validate_agent_name(std::string_view name) {
    auto trimmed = unicode::trim(name);
    if (trimmed.empty()) return fail(std::string(kAgentNameEmpty));
    if (!unicode::is_name_text(trimmed)) return fail(std::string(kAgentNameInvalid));
    if (trimmed.size() > kMaxAgentNameBytes) return fail(std::string(kAgentNameTooLong));
    return std::string(trimmed);
}

bool is_plain_component(std::string_view name) {
    // The length 3 keeps the NUL in the set.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tarvenix::config
