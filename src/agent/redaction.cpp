/*
 * Hides secrets in two ways: by key name inside JSON tool inputs, and by known value inside text.
 * TurnSecrets collects the values, and StreamMasker applies them to text in pieces by joining each
 * piece to the end it held back before.
 */
#include "agent/redaction.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/secret_mask.h"

namespace tarvenix::agent {
namespace {

// The key is lowered first, so the entries of both lists must be lower case. Parts match anywhere
// in the name, so "max_tokens" counts as secret too.
bool is_secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 2> kExact = {"user_key", "password"};
    // Header and parameter names that carry credentials: Authorization, X-Auth-Token, Cookie,
    // X-Goog-Api-Key, apikey, PRIVATE-TOKEN, client_secret, ...
    static constexpr std::array<std::string_view, 7> kParts = {"authoriz", "token",   "secret", "cookie",
                                                               "api_key",  "api-key", "apikey"};
    std::string k = ascii::lowered(key);
    for (auto part : kParts) {
        if (k.find(part) != std::string::npos) return true;
    }
    return std::find(kExact.begin(), kExact.end(), k) != kExact.end();
}

// A match replaces the whole value, even an object or array, so nothing below it is visited.
// Scalars outside such keys stay as they are.
void mask_in_place(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) {
                *it = std::string(SECRET_MASK);
            } else {
                mask_in_place(*it);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_in_place(element);
    }
}

}  // namespace

nlohmann::json mask_secret_inputs(const nlohmann::json& input) {
    nlohmann::json copy = input;
    mask_in_place(copy);
    return copy;
}

void TurnSecrets::add(std::string value) {
    // An empty value would match everywhere and hides nothing.
    if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.push_back(std::move(value));
    // Longest first matters when one value contains another: with "abcd" and "ab", masking "ab"
    // first would leave "cd" showing.
    std::stable_sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string TurnSecrets::mask(std::string_view text) const {
    std::string out(text);
    for (const auto& value : values_) {
        std::string next;
        size_t from = 0;
        for (size_t at; (at = out.find(value, from)) != std::string::npos; from = at + value.size()) {
            next.append(out, from, at - from);
            next += SECRET_MASK;
        }
        // Values are not empty, so `from` is 0 only when nothing matched, and `out` can stay as it
        // is.
        if (from == 0) continue;
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

size_t TurnSecrets::unsafe_tail(std::string_view text) const {
    size_t longest = 0;
    for (const auto& value : values_) {
        // Only proper prefixes count, hence size - 1, which cannot wrap because add() refuses
        // empty values. With the value "hunter2", the text "my hun" gives 3.
        size_t max = std::min(text.size(), value.size() - 1);
        for (size_t n = max; n > longest; --n) {
            if (text.substr(text.size() - n) == std::string_view(value).substr(0, n)) {
                longest = n;
                break;
            }
        }
    }
    return longest;
}

std::string StreamMasker::push(std::string_view piece) {
    if (secrets_.empty()) return std::string(piece);
    held_ += piece;
    // Masking comes before the tail check, so that a value completed by this piece is replaced
    // whole. With "hunter2", the piece "my hun" returns "my " and holds "hun"; "ter2!" then
    // returns the mask and "!".
    std::string masked = secrets_.mask(held_);
    size_t keep = secrets_.unsafe_tail(masked);
    // Taken before the resize below, which cuts this end off `masked`.
    held_ = masked.substr(masked.size() - keep);
    masked.resize(masked.size() - keep);
    return masked;
}

std::string StreamMasker::finish() { return std::exchange(held_, {}); }

}  // namespace tarvenix::agent
