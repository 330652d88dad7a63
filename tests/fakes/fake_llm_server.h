// A fake language-model service on 127.0.0.1 that speaks the three API styles: chat
// completions ({base}/chat/completions), Messages (posted to {base}/messages) and
// generateContent ({base}/{model}:generateContent), each plain or as a server-sent-event
// stream, plus the embedding routes ({base}/embeddings, answered in the form of the body's
// style, and {base}/{model}:embedContent). Answers are scripted once for every style; an error,
// once set, is what every route answers. Routes are matched by their path's ending, so any
// base address on this server works; FakeHttpServer routes set through http() win.
// Declare HTTP clients after the fake: the server stops at once only when no client still
// holds a kept-alive connection to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace tarvenix::testing {

// How a scripted stream ends after its pieces.
enum class StreamEnd {
    Done,      // the style's own end: "[DONE]", "message_stop", or the end of the body (Gemini)
    KeepOpen,  // the style's end event is sent, then the connection is held open
    Close,     // the body ends with no end event
    Break,     // the connection drops in the middle of the body
};

class FakeLlmServer {
public:
    FakeLlmServer();
    // A connection is closed after it carried this many requests (default 5).
    explicit FakeLlmServer(size_t keep_alive_max_count);

    // Base addresses to configure for each style.
    std::string chat_base() const;     // {root}/v1
    std::string messages_url() const;  // {root}/v1/messages
    std::string gemini_base() const;   // {root}/v1beta/models
    std::string root() const { return http_.base_url(); }

    // The text of every whole answer (default "Hello from the fake").
    void set_answer(std::string text);
    // The pieces of every stream, `gap` apart.
    void set_stream(std::vector<std::string> pieces, StreamEnd end = StreamEnd::Done,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    // The values of every embedding answer (default 0.25, -0.5, 1).
    void set_embedding(std::vector<double> values);
    // Every route answers `status` with `body` until clear_error().
    void set_error(int status, std::string body, std::string content_type = "text/plain");
    void clear_error();

    FakeHttpServer& http() { return http_; }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    RecordedRequest last_request() const { return http_.last_request(); }

    // The event-stream bodies the fake sends, one string per event, for tests that script
    // their own replies.
    static std::vector<std::string> chat_events(const std::vector<std::string>& pieces, bool done = true);
    static std::vector<std::string> messages_events(const std::vector<std::string>& pieces, bool stop = true);
    static std::vector<std::string> gemini_events(const std::vector<std::string>& pieces);

private:
    Reply answer(const RecordedRequest& request);

    mutable std::mutex mutex_;  // guards the script below
    std::string answer_ = "Hello from the fake";
    std::vector<std::string> pieces_ = {"Hel", "lo"};
    StreamEnd end_ = StreamEnd::Done;
    std::chrono::milliseconds gap_{0};
    std::vector<double> embedding_ = {0.25, -0.5, 1.0};
    std::optional<Reply> error_;
    // Last, so that it stops before the script its handler reads is destroyed.
    FakeHttpServer http_;
};

}  // namespace tarvenix::testing
