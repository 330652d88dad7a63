#include "models/stream.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "models/request_forms.h"
#include "net/sse.h"

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;

// Why a stream stopped short, and what the caller gets when that happened before any piece.
struct Failure {
    std::string log_text;  // the text of the WARN record
    LlmError error;        // returned when no piece was sent
};

// What the callbacks of one stream learn, read once the request has ended.
struct StreamState {
    bool head_seen = false;
    bool sent_any = false;
    bool finished = false;   // a normal end, or the receiver gone: nothing to report
    bool ended = false;      // the end event came: the rest of the body may be drained
    int refused_status = 0;  // a head with a status other than 200; the start of its body is kept
    std::string refused_body;
    bool refused_cut = false;
    std::string refused_type;
    std::optional<Failure> failure;
};

// The start of a refused stream's body as error text: decoded, at most kRefusedBodyLimit bytes,
// the key masked. Where the text was cut, a start of a key long enough to be masked left at the
// cut goes too.
std::string refusal_text(std::string_view body, bool cut, std::string_view content_type, std::string_view key) {
    std::string text = net::decode_text(body, content_type);
    if (text.size() > kRefusedBodyLimit) {
        text.resize(utf8::cut(text, kRefusedBodyLimit).size());
        cut = true;
    }
    if (cut && key.size() >= kShortestMaskedKey) {
        for (size_t n = std::min(text.size(), key.size()); n > 0; --n) {
            if (text.ends_with(key.substr(0, n))) {
                text.resize(text.size() - n);
                break;
            }
        }
    }
    return mask_key(std::move(text), key);
}

}  // namespace

LlmResult<void> complete_stream_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                     std::string_view prompt, Sender<std::string> pieces) {
    if (auto refused = refuse_borrowed_address(provider)) return std::unexpected(*refused);
    const ApiStyle style = api_style(provider.kind);
    net::Request request = build_request(provider, prompt, RequestMode::Stream);
    request.total_timeout = std::chrono::milliseconds(0);
    request.idle_timeout = kStreamIdleTimeout;

    net::SseReader reader;
    StreamState state;

    auto on_event = [&](const net::SseEvent& event) {
        if (event.data == "[DONE]") {
            state.finished = state.ended = true;
            return false;
        }
        std::string piece;
        if (auto read = read_piece(style, event.data)) {
            piece = std::move(*read);
        } else {
            Json value = Json::parse(event.data, nullptr, false);
            if (value.is_discarded()) return true;
            if (style == ApiStyle::Messages && value.is_object() && value.value("type", Json()) == "message_stop") {
                state.finished = state.ended = true;
                return false;
            }
            piece = extract_piece(style, value);
        }
        if (piece.empty()) return true;
        if (!pieces.send(std::move(piece))) {
            state.finished = true;
            return false;
        }
        state.sent_any = true;
        return true;
    };

    net::StreamCallbacks callbacks;
    callbacks.on_head = [&](const net::Response& head) {
        state.head_seen = true;
        if (head.status != 200) {
            state.refused_status = head.status;
            state.refused_type = head.content_type();
            return true;  // read the body for the error text
        }
        if (net::media_type(head.content_type()) != "text/event-stream") {
            std::string text = fmt::format("Invalid header value: \"{}\"", head.content_type());
            state.failure = Failure{text, LlmError::api(text)};
            return false;
        }
        return true;
    };
    callbacks.on_data = [&](std::string_view data) {
        if (state.refused_status != 0) {
            size_t room = kRefusedBodyLimit - state.refused_body.size();
            state.refused_body.append(data.substr(0, room));
            state.refused_cut = data.size() > room;
            return !state.refused_cut;
        }
        auto outcome = reader.feed(data, on_event);
        if (outcome == net::SseReader::Outcome::Invalid) {
            state.failure = Failure{reader.error(), LlmError::network(reader.error())};
            return false;
        }
        return outcome == net::SseReader::Outcome::More;
    };
    // After the end event the connection is worth keeping for the turn's next request.
    callbacks.has_all = [&] { return state.ended; };
    // Once the reply has begun, a receiver that closes the queue ends the request even while
    // nothing arrives.
    callbacks.keep_going = [&] {
        if (state.head_seen && pieces.is_closed()) {
            state.finished = true;
            return false;
        }
        return true;
    };

    auto result = client.stream(request, callbacks);
    if (!result && result.error().kind == net::HttpError::Kind::InvalidRequest) {
        return std::unexpected(LlmError::api("Failed to clone req builder"));
    }
    if (state.refused_status != 0) {
        state.failure = Failure{fmt::format("Invalid status code: {}", net::status_text(state.refused_status)),
                                LlmError::api(fmt::format("API error for {}: {}", display_name(provider.kind),
                                                          refusal_text(state.refused_body, state.refused_cut,
                                                                       state.refused_type, provider.api_key)))};
    } else if (!result && !state.finished && !state.failure) {
        state.failure = Failure{result.error().message, LlmError::network(result.error().message)};
    } else if (result && !state.finished && !state.failure) {
        // The server closed the stream without its end event. A Gemini stream always ends so;
        // the others have an end event, so closing before any piece is a failure.
        log::get("tarvenix::models::universal")->warn("EventSource stream error: Stream ended");
        if (!state.sent_any && style != ApiStyle::GenerateContent) {
            return std::unexpected(LlmError::network("Stream ended"));
        }
        return {};
    }
    if (!state.failure) return {};
    log::get("tarvenix::models::universal")->warn("EventSource stream error: {}", state.failure->log_text);
    if (!state.sent_any) return std::unexpected(state.failure->error);
    return {};
}

}  // namespace tarvenix::models
