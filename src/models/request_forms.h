// The requests of the three API styles and the reading of their replies: the prompt
// convention, the think tag of gemma models, the bodies of the plain, streamed and JSON
// completions, and the paths of the answer in a reply or a stream event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/provider_kind.h"
#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

// A prompt "SYSTEM: <system>\n\nUSER: <user>" split at the first marker; any other prompt is
// all user text. Neither part is trimmed.
struct SplitPrompt {
    std::optional<std::string> system;
    std::string user;
};
SplitPrompt split_prompt(std::string_view prompt);

// For a model whose name contains "gemma" (any case): "<|think|>" in front of the system text,
// else of the user text, unless that text holds the tag already.
void add_think_tag(std::string_view model, SplitPrompt& prompt);

enum class RequestMode { Plain, Stream, Json };

// The HTTP request of `mode` for the provider's API style. The body is compact JSON with the
// keys of every object in byte order.
net::Request build_request(const ResolvedProvider& provider, std::string_view prompt, RequestMode mode);

// The answer text of a whole reply; the empty text when the style's path holds no string.
std::string extract_answer(ApiStyle style, const nlohmann::json& reply);

// The text piece of one stream event; empty when the event carries none.
std::string extract_piece(ApiStyle style, const nlohmann::json& event);

// The answer of a whole reply's text and the piece of a stream event's, in one pass over the
// text without a tree of it, for the styles whose paths hold no more than keys and first
// elements: what extract_answer and extract_piece find in the parsed text. None when this
// reading does not take the text (not JSON, or a form it leaves to the tree, such as a
// byte-order mark or deep nesting): the parsed tree decides then.
std::optional<std::string> read_answer(ApiStyle style, std::string_view reply);
std::optional<std::string> read_piece(ApiStyle style, std::string_view event);

// Compact JSON with invalid UTF-8 replaced, as every request body is written.
std::string dump_compact(const nlohmann::json& value);

}  // namespace tarvenix::models
