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
    bool head_seen = false;
    bool sent_any = false;
    bool finished = false;       // a normal end, or the receiver gone: nothing to report
    bool ended = false;          // the end event came: the rest of the body may be drained
    int refused_status = 0;      // a head with a status other than 200; the start of its body is kept
    std::string refused_body;
    bool refused_cut = false;
    std::string refused_type;
    std::optional<Failure> failure;

    auto on_event = [&](const net::SseEvent& event) {
        if (event.data == "[DONE]") {
            finished = ended = true;
            return false;
        }
        Json value = Json::parse(event.data, nullptr, false);
        if (value.is_discarded()) return true;
        if (style == ApiStyle::Messages && value.is_object() && value.value("type", Json()) == "message_stop") {
            finished = ended = true;
            return false;
        }
        std::string piece = extract_piece(style, value);
        if (piece.empty()) return true;
        if (!pieces.send(std::move(piece))) {
            finished = true;
            return false;
        }
        sent_any = true;
        return true;
    };

    net::StreamCallbacks callbacks;
    callbacks.on_head = [&](const net::Response& head) {
        head_seen = true;
        if (head.status != 200) {
            refused_status = head.status;
            refused_type = head.content_type();
            return true;  // read the body for the error text
        }
        if (net::media_type(head.content_type()) != "text/event-stream") {
            std::string text = fmt::format("Invalid header value: \"{}\"", head.content_type());
            failure = Failure{text, LlmError::api(text)};
            return false;
        }
        return true;
    };
    callbacks.on_data = [&](std::string_view data) {
        if (refused_status != 0) {
            size_t room = kRefusedBodyLimit - refused_body.size();
            refused_body.append(data.substr(0, room));
            refused_cut = data.size() > room;
            return !refused_cut;
        }
        auto outcome = reader.feed(data, on_event);
        if (outcome == net::SseReader::Outcome::Invalid) {
            failure = Failure{reader.error(), LlmError::network(reader.error())};
            return false;
        }
        return outcome == net::SseReader::Outcome::More;
    };
    // After the end event the connection is worth keeping for the turn's next request.
    callbacks.has_all = [&] { return ended; };
    // Once the reply has begun, a receiver that closes the queue ends the request even while
    // nothing arrives.
    callbacks.keep_going = [&] {
        if (head_seen && pieces.is_closed()) {
            finished = true;
            return false;
        }
        return true;
    };

    auto result = client.stream(request, callbacks);
    if (!result && result.error().kind == net::HttpError::Kind::InvalidRequest) {
        return std::unexpected(LlmError::api("Failed to clone req builder"));
    }
    if (refused_status != 0) {
        failure = Failure{fmt::format("Invalid status code: {}", net::status_text(refused_status)),
                          LlmError::api(fmt::format("API error for {}: {}", display_name(provider.kind),
                                                    refusal_text(refused_body, refused_cut, refused_type,
                                                                 provider.api_key)))};
    } else if (!result && !finished && !failure) {
        failure = Failure{result.error().message, LlmError::network(result.error().message)};
    } else if (result && !finished && !failure) {
        // The server closed the stream without its end event. A Gemini stream always ends so;
        // the others have an end event, so closing before any piece is a failure.
        log::get("tarvenix::models::universal")->warn("EventSource stream error: Stream ended");
        if (!sent_any && style != ApiStyle::GenerateContent) return std::unexpected(LlmError::network("Stream ended"));
        return {};
    }
    if (!failure) return {};
    log::get("tarvenix::models::universal")->warn("EventSource stream error: {}", failure->log_text);
    if (!sent_any) return std::unexpected(failure->error);
    return {};
}

}  // namespace tarvenix::models
