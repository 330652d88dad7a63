// Keeping secrets out of what a turn reports outside the model's prompt (events, log records,
// the episode log): keys in tool inputs, and the values the credential tool gave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvenix::agent {

// A copy of a tool input in which every value under a key that carries a secret, at any
// depth, is SECRET_MASK: user_key, password, and every name holding authoriz(ation), token, secret,
// cookie or api key (any case: Authorization, X-Auth-Token, Set-Cookie, X-Goog-Api-Key).
nlohmann::json mask_secret_inputs(const nlohmann::json& input);

// The clear values that `retrieve_credential` answered during one turn.
class TurnSecrets {
public:
    void add(std::string value);
    bool empty() const { return values_.empty(); }
    // `text` with every occurrence of a value replaced by SECRET_MASK, longest values first.
    std::string mask(std::string_view text) const;
    // The longest end of `text` that could be the start of a value cut off by a piece
    // boundary; 0 when none.
    size_t unsafe_tail(std::string_view text) const;

private:
    std::vector<std::string> values_;  // longest first
};

// Masks a text that arrives in pieces: what it gives back for each piece is safe to show,
// holding back only an end that a later piece may complete into a secret.
class StreamMasker {
public:
    explicit StreamMasker(TurnSecrets secrets) : secrets_(std::move(secrets)) {}
    // With no secrets every piece comes back as it is.
    std::string push(std::string_view piece);
    // What was held back, once the stream is over.
    std::string finish();
    // Whether an end of the text so far is being held back.
    bool holding() const { return !held_.empty(); }

private:
    TurnSecrets secrets_;
    std::string held_;
};

}  // namespace tarvenix::agent
