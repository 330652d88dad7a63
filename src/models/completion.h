// The whole-answer completions against one resolved provider: plain text and JSON.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/llm_provider.h"
#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

// The answer text; an answer missing from the reply is the empty text. Errors: NetworkError
// (not sent, transport failure, a 2xx body that is not JSON), ApiError "API error for {kind}:
// {body}" for any other status.
LlmResult<std::string> complete_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                     std::string_view prompt);

// As complete_with, with the JSON request forms; the answer text must be one JSON document,
// else ParseError with the reader's text (what it expected, line and column).
LlmResult<nlohmann::json> complete_json_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                             std::string_view prompt);

}  // namespace tarvenix::models
