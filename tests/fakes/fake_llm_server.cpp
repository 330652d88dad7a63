/*
 * Requests that reach the fallback handler end in answer(), which picks the API style from the end
 * of the path and builds the reply from the scripted state. The setters and answer() share one
 * mutex, so a test can change the script between requests while the server is running. Streams are
 * assembled in two steps: a style's event builder makes the full list of events, then
 * stream_reply() adds the timing and the way the connection ends.
 */
#include "fakes/fake_llm_server.h"

#include <nlohmann/json.hpp>

namespace tarvenix::testing {
namespace {

using Json = nlohmann::json;

std::string compact(const Json& j) { return j.dump(); }

// Only KeepOpen and Break show up in the reply's flags. Done and Close give the same flags; they
// differ in whether the caller put the style's end event into the list.
Reply stream_reply(std::vector<std::string> events, StreamEnd end, std::chrono::milliseconds gap) {
    Reply r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(events);
    r.piece_delay = gap;
    r.keep_open = end == StreamEnd::KeepOpen;
    r.close_early = end == StreamEnd::Break;
    return r;
}

}  // namespace

FakeLlmServer::FakeLlmServer() {
    // The handler holds a pointer to this object. The mutex member rules out copying and moving,
    // so the pointer stays good for as long as the object lives.
    http_.otherwise([this](const RecordedRequest& r) { return answer(r); });
}

FakeLlmServer::FakeLlmServer(size_t keep_alive_max_count) : http_(keep_alive_max_count) {
    http_.otherwise([this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeLlmServer::chat_base() const { return root() + "/v1"; }
std::string FakeLlmServer::messages_url() const { return root() + "/v1/messages"; }
std::string FakeLlmServer::gemini_base() const { return root() + "/v1beta/models"; }

void FakeLlmServer::set_answer(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
}

void FakeLlmServer::set_stream(std::vector<std::string> pieces, StreamEnd end, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
    end_ = end;
    gap_ = gap;
}

void FakeLlmServer::set_embedding(std::vector<double> values) {
    std::lock_guard lock(mutex_);
    embedding_ = std::move(values);
}

void FakeLlmServer::set_error(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    error_ = Reply::text(std::move(body), status, std::move(content_type));
}

void FakeLlmServer::clear_error() {
    std::lock_guard lock(mutex_);
    error_.reset();
}

std::vector<std::string> FakeLlmServer::chat_events(const std::vector<std::string>& pieces, bool done) {
    std::vector<std::string> events;
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string. A list of one such object is ambiguous to the reader, so Json::array is
    // spelled out for it.
    auto chunk = [](Json delta, Json finish) {
        return "data: " +
               compact({{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
               "\n\n";
    };
    // The role comes first in a chunk without content, so a client has to cope with a delta that
    // has no text. The pieces "Hel" and "lo" give five events: role, two contents, the stop chunk
    // and [DONE]; with done false, four.
    events.push_back(chunk({{"role", "assistant"}}, nullptr));
    for (const auto& p : pieces) events.push_back(chunk({{"content", p}}, nullptr));
    events.push_back(chunk(Json::object(), "stop"));
    if (done) events.push_back("data: [DONE]\n\n");
    return events;
}

std::vector<std::string> FakeLlmServer::messages_events(const std::vector<std::string>& pieces, bool stop) {
    auto event = [](std::string_view name, const Json& data) {
        return "event: " + std::string(name) + "\ndata: " + compact(data) + "\n\n";
    };
    std::vector<std::string> events;
    events.push_back(
        event("message_start", {{"type", "message_start"},
                                {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array()}}}}));
    events.push_back(
        event("content_block_start",
              {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // A ping carries no text and sits between the block's start and its first delta, so a client
    // that does not skip unknown or empty events trips here.
    events.push_back(event("ping", {{"type", "ping"}}));
    for (const auto& p : pieces) {
        events.push_back(
            event("content_block_delta",
                  {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
    }
    events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}));
    // Without the stop event the stream still carries its stop_reason in message_delta, so what is
    // missing is the closing event alone. "Hel" and "lo" give eight events with it and seven
    // without.
    if (stop) events.push_back(event("message_stop", {{"type", "message_stop"}}));
    return events;
}

std::vector<std::string> FakeLlmServer::gemini_events(const std::vector<std::string>& pieces) {
    std::vector<std::string> events;
    for (const auto& p : pieces) {
        Json data = {
            {"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", p}}})}, {"role", "model"}}}}})}};
        // These events end in CRLF pairs, unlike the other two styles. A client that looks only
        // for "\n\n" finds no event boundary here.
        events.push_back("data: " + compact(data) + "\r\n\r\n");
    }
    return events;
}

Reply FakeLlmServer::answer(const RecordedRequest& r) {
    // Held until the reply is built. The reply has its own copy of the script, so a later setter
    // changes later replies, not a stream already under way.
    std::lock_guard lock(mutex_);
    // Checked before the method and the path, so even a GET or an unknown route gets the scripted
    // error.
    if (error_) return *error_;
    if (r.method != "POST") return Reply::text("not found", 404);
    const std::string& path = r.path;
    // A body that is not JSON gives a discarded value, which is not an object, so the request
    // counts as not streamed.
    Json body = Json::parse(r.body, nullptr, false);
    bool streamed = body.is_object() && body.value("stream", false);
    bool end_event = end_ == StreamEnd::Done || end_ == StreamEnd::KeepOpen;

    if (path.ends_with("/chat/completions")) {
        if (streamed) return stream_reply(chat_events(pieces_, end_event), end_, gap_);
        return Reply::json(
            compact({{"id", "chatcmpl-1"},
                     {"choices", Json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", answer_}}},
                                               {"finish_reason", "stop"}}})}}));
    }
    if (path.ends_with("/messages")) {
        if (streamed) return stream_reply(messages_events(pieces_, end_event), end_, gap_);
        return Reply::json(compact({{"id", "msg_1"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"content", Json::array({{{"type", "text"}, {"text", answer_}}})}}));
    }
    // This style chooses streaming by the path, not by a body field. It has no end event, so Done
    // and Close send the same bytes.
    if (path.ends_with(":streamGenerateContent")) return stream_reply(gemini_events(pieces_), end_, gap_);
    if (path.ends_with(":generateContent")) {
        Json reply = {{"candidates",
                       Json::array({{{"content", {{"parts", Json::array({{{"text", answer_}}})}, {"role", "model"}}},
                                     {"finishReason", "STOP"}}})}};
        return Reply::json(compact(reply));
    }
    // Must come before the plain "/embeddings" test below, which would match the same path and
    // answer in the other form.
    if (path.ends_with("/embeddings") && body.is_object() && body.contains("content")) {
        // A Gemini-style body sent to a server in front of Gemini: answered in Gemini's form.
        return Reply::json(compact({{"embedding", {{"values", embedding_}}}}));
    }
    if (path.ends_with("/embeddings")) {
        return Reply::json(
            compact({{"object", "list"},
                     {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", embedding_}}})}}));
    }
    if (path.ends_with(":embedContent")) return Reply::json(compact({{"embedding", {{"values", embedding_}}}}));
    return Reply::text("not found", 404);
}

}  // namespace tarvenix::testing
