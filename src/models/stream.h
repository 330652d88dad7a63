// The streamed completion against one resolved provider: the answer read from a
// server-sent-event stream and handed on piece by piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "models/llm_provider.h"
#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

// A stream that delivers no byte for this long is given up (it has no total time-out).
inline constexpr std::chrono::minutes kStreamIdleTimeout{10};

// Of the body of a refused stream only this much is read, for the error text.
inline constexpr size_t kRefusedBodyLimit = size_t{64} << 10;

// Sends each non-empty piece on `pieces` in arrival order, waiting while the queue is full.
// Ends at "[DONE]" (Messages style: at "message_stop"), when the receiver has gone, or at a
// failure, which is logged as "EventSource stream error: {}". After the end event the rest of
// the body is drained within the client's bounds and dropped, so that the connection serves
// the next request; a receiver gone aborts at once. Returns an error only when no
// piece was sent: ApiError "Failed to clone req builder" for a request that cannot be formed,
// ApiError for a refused status or a reply that is no event stream, NetworkError for a
// connection or reading failure or a stream closed before its end event (Gemini streams have
// none and end by closing). `pieces` is released on return.
LlmResult<void> complete_stream_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                     std::string_view prompt, Sender<std::string> pieces);

}  // namespace tarvenix::models
