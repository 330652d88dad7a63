// The interface every caller of a language model codes against, and its error type.
// Every operation blocks the calling thread until the call is over; one provider object
// serves any number of concurrent calls from different threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/channel.h"
#include "common/error.h"

namespace tarvenix::models {

// A failure of the LLM client. The display form is what callers show and log:
// "API Request Failed: {}", "Parsing Error: {}" or "Network Error: {}". No form ever holds
// a provider's key.
class LlmError {
public:
    enum class Kind { ApiError, ParseError, NetworkError };

    static LlmError api(std::string text) { return {Kind::ApiError, std::move(text)}; }
    static LlmError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }
    // `text` is the HTTP client's (or the stream reader's) own error text.
    static LlmError network(std::string text) { return {Kind::NetworkError, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The text the variant carries, without the display prefix.
    const std::string& text() const { return text_; }

    // "API Request Failed: unauthorized"
    std::string display() const;
    // The variant name and its text quoted with escapes: ApiError("a \"b\"\n")
    std::string debug() const;
    // The display text as a generic error, for callers that carry it onward.
    Error to_error() const { return Error(display()); }

    friend bool operator==(const LlmError&, const LlmError&) = default;

private:
    LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <typename T>
using LlmResult = std::expected<T, LlmError>;

class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    // The model's whole answer to `prompt`. A prompt that begins with "SYSTEM: " is split at
    // the first "\n\nUSER: " into a system text and the user text. An answer without text
    // where the provider's API style puts it is the empty text, not an error.
    virtual LlmResult<std::string> complete(std::string_view prompt) = 0;

    // The answer parsed as one JSON value; an answer that is not exactly one JSON document
    // (whitespace around it allowed) is a ParseError.
    virtual LlmResult<nlohmann::json> complete_json(std::string_view prompt) = 0;

    // The embedding of `text`. The one implementation never fails: when the provider cannot
    // give one it answers a fallback vector of 1536 values of unit length, computed from the
    // text alone.
    virtual LlmResult<std::vector<float>> embed(std::string_view text) = 0;

    // The answer as pieces sent on `pieces` in the order the provider delivers them; blocks
    // while the queue is full. `pieces` is released when the call returns, on every path, so
    // the receiver sees the queue close once this was its last sender. A receiver that closes
    // the queue ends the request. Returns an error only when nothing could be delivered
    // because the request failed before its first piece.
    virtual LlmResult<void> complete_stream(std::string_view prompt, Sender<std::string> pieces) = 0;
};

}  // namespace tarvenix::models
