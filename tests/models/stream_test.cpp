/*
 * Runs streamed completions against a fake HTTP server and checks what reaches the receiver, what
 * the call returns, what is logged and what becomes of the connection. A test sets up the fake,
 * then calls complete_stream_with, which takes over the sending end of a bounded queue; a reader
 * thread usually takes the pieces from the other end. It has to run beside the call, because a
 * full queue holds the sender up. A failure before the first piece is an error, while after it the
 * call succeeds and the failure shows only as a logged warning.
 */
#include "models/stream.h"

#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_llm_server.h"
#include "models/completion.h"
#include "net/sse.h"
#include "support/closed_port.h"
#include "support/log_capture.h"

namespace tarvenix::models {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeLlmServer;
using testing::LogCapture;
using testing::Reply;
using testing::StreamEnd;
using Clock = std::chrono::steady_clock;

// The last field is false: the address counts as the provider's own, so the refusal of borrowed
// addresses does not step in.
ResolvedProvider stream_provider(ProviderKind kind, std::string base, std::string model = "m",
                                 std::optional<std::string> effort = std::nullopt, std::string key = "sk-key") {
    return ResolvedProvider{kind, std::move(key), std::move(base), std::move(model), std::move(effort), false};
}

// The calling thread writes result and the reader thread writes the other two, so the whole may be
// read only after the join.
struct Streamed {
    LlmResult<void> result;
    std::vector<std::string> pieces;
    bool closed = false;  // the queue ended after the call
};

// Runs a streamed completion on `client` while a reader collects the pieces, `pause` after each.
Streamed run_stream_on(const net::HttpClient& client, const ResolvedProvider& p, std::string_view prompt = "Hi",
                       size_t capacity = 100, std::chrono::milliseconds pause = 0ms) {
    auto [tx, rx] = bounded_channel<std::string>(capacity);
    Streamed out{LlmResult<void>{}, {}, false};
    std::thread reader([&, rx = std::move(rx)]() mutable {
        // recv gives nothing once the queue is closed and drained, which ends the loop; pieces
        // still queued when the call returns are therefore collected too.
        while (auto piece = rx.recv()) {
            out.pieces.push_back(*piece);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        out.closed = true;
    });
    // The sender is given away for good. If the call left the queue open, the reader would wait on
    // and the join below would hang.
    out.result = complete_stream_with(client, p, prompt, std::move(tx));
    reader.join();
    return out;
}

// As run_stream_on, with a client of its own.
Streamed run_stream(const ResolvedProvider& p, std::string_view prompt = "Hi", size_t capacity = 100,
                    std::chrono::milliseconds pause = 0ms) {
    net::HttpClient client;
    return run_stream_on(client, p, prompt, capacity, pause);
}

const std::vector<std::string> kHello = {"Hel", "lo"};

TEST(Stream, DeliversPiecesInOrderAndClosesTheQueueInEveryStyle) {
    FakeLlmServer fake;
    for (const auto& p : {stream_provider(ProviderKind::OpenAI, fake.chat_base()),
                          stream_provider(ProviderKind::Anthropic, fake.messages_url()),
                          stream_provider(ProviderKind::GoogleGemini, fake.gemini_base())}) {
        LogCapture logs;
        auto got = run_stream(p);
        EXPECT_TRUE(got.result) << display_name(p.kind);
        EXPECT_EQ(got.pieces, kHello) << display_name(p.kind);
        EXPECT_TRUE(got.closed);
        // "[DONE]" and "message_stop" are normal ends; a Gemini stream just ends.
        bool warned = logs.contains(spdlog::level::warn, "EventSource stream error: Stream ended");
        EXPECT_EQ(warned, p.kind == ProviderKind::GoogleGemini) << display_name(p.kind) << logs.text();
    }
}

TEST(Stream, SendsTheStreamForms) {
    FakeLlmServer fake;
    struct Case {
        ResolvedProvider p;
        std::string target;
        std::string key_header;
        std::string body;
    };
    // The system part travels differently in each form: as a first message, as a top-level
    // "system", or as "systemInstruction". The chat and Gemini bodies show no trace of the effort,
    // but Messages turns it into a thinking budget: "low" gives 1024 tokens under a max_tokens of
    // 4096, and "high" gives 16000 with max_tokens raised to 16000 + 4096 = 20096.
    for (
        const auto& c : std::vector<Case>{
            {stream_provider(ProviderKind::OpenAI, fake.chat_base(), "gpt", "high"), "/v1/chat/completions",
             "authorization",
             R"({"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt","stream":true})"},
            {stream_provider(ProviderKind::Ollama, fake.chat_base(), "gemma3"), "/v1/chat/completions", "authorization",
             R"({"messages":[{"content":"<|think|>Be brief","role":"system"},{"content":"Hi","role":"user"}],"model":"gemma3","stream":true})"},
            {stream_provider(ProviderKind::Anthropic, fake.messages_url(), "c", "low"), "/v1/messages", "x-api-key",
             R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"c","stream":true,"system":"Be brief","thinking":{"budget_tokens":1024,"type":"enabled"}})"},
            {stream_provider(ProviderKind::Anthropic, fake.messages_url(), "c", "high"), "/v1/messages", "x-api-key",
             R"({"max_tokens":20096,"messages":[{"content":"Hi","role":"user"}],"model":"c","stream":true,"system":"Be brief","thinking":{"budget_tokens":16000,"type":"enabled"}})"},
            {stream_provider(ProviderKind::GoogleGemini, fake.gemini_base(), "gemini-2.0-flash", "high"),
             "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse", "x-goog-api-key",
             R"({"contents":[{"parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"Be brief"}]}})"},
        }) {
        auto got = run_stream(c.p, "SYSTEM: Be brief\n\nUSER: Hi");
        ASSERT_TRUE(got.result);
        auto req = fake.last_request();
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.header("accept"), "text/event-stream");
        EXPECT_EQ(req.header("content-type"), "application/json");
        // Matching the end covers both "Bearer sk-key" and the bare key. A missing header becomes
        // an empty string and fails the check.
        EXPECT_TRUE(req.header(c.key_header).value_or("").ends_with("sk-key")) << c.key_header;
        EXPECT_EQ(req.body, c.body);
    }
}

TEST(Stream, SkipsCommentsNonJsonAndEventsWithoutText) {
    FakeLlmServer fake;
    auto events = FakeLlmServer::chat_events({"a"}, false);
    // The odd events go in before the one with "a", so "a" arrives only if the read goes on after
    // each of them. Even an error object is skipped and does not end the stream.
    events.insert(events.begin() + 1,
                  {": keep-alive comment\n\n", "data: not json\n\n", "data: {\"error\":{\"message\":\"x\"}}\n\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n"});
    // One write holds both the last piece and the end event, so events have to be split at blank
    // lines and not by how the bytes arrive.
    events.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: [DONE]\n\n");
    Reply chat = Reply::sse({});
    chat.pieces = events;
    fake.http().on("POST", "/v1/chat/completions", chat);

    auto messages = FakeLlmServer::messages_events({"x"});
    messages.insert(
        messages.begin() + 3,
        {"event: content_block_delta\ndata: "
         "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"hm\"}}\n\n",
         "event: content_block_delta\ndata: "
         "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"signature_delta\",\"signature\":\"s\"}}\n\n",
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"text\":\"no\"}}\n\n"});
    Reply claude = Reply::sse({});
    claude.pieces = messages;
    fake.http().on("POST", "/v1/messages", claude);

    // Only the first part of an event counts. The first event has its text in the second part and
    // gives nothing; the second event gives "g" and leaves "h".
    Reply gemini = Reply::sse({R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":"second part"}]}}]})",
                               R"({"candidates":[{"content":{"parts":[{"text":"g"},{"text":"h"}]}}]})"});
    fake.http().on("POST", "/v1beta/models/m:streamGenerateContent", gemini);

    LogCapture logs;
    EXPECT_EQ(run_stream(stream_provider(ProviderKind::OpenAI, fake.chat_base())).pieces,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run_stream(stream_provider(ProviderKind::Anthropic, fake.messages_url())).pieces,
              (std::vector<std::string>{"x"}));
    EXPECT_EQ(run_stream(stream_provider(ProviderKind::GoogleGemini, fake.gemini_base())).pieces,
              (std::vector<std::string>{"g"}));
    // Only the Gemini stream, which has no end event, is logged.
    ASSERT_EQ(logs.records().size(), 1u) << logs.text();
    EXPECT_EQ(logs.records()[0].message, "EventSource stream error: Stream ended");
    EXPECT_EQ(logs.records()[0].target, "tarvenix::models::universal");
}

TEST(Stream, DoneEndsTheReadWhileTheServerKeepsTheConnectionOpen) {
    FakeLlmServer fake;
    // With the connection held open, the call can return soon only by acting on "[DONE]" itself
    // and not by waiting for the body to end.
    fake.set_stream(kHello, StreamEnd::KeepOpen);
    LogCapture logs;
    auto start = Clock::now();
    auto got = run_stream(stream_provider(ProviderKind::OpenAI, fake.chat_base()));
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.pieces, kHello);
    EXPECT_LT(Clock::now() - start, 5s);  // the stream's own idle limit is minutes
    EXPECT_EQ(logs.text(), "");
}

// The turn's next request rides on the connection of a stream that has ended.
TEST(Stream, AnEndedStreamLeavesItsConnectionToTheNextRequest) {
    FakeLlmServer fake(100);  // keeps a connection for all the requests below
    net::HttpClient client;
    for (const auto& p : {stream_provider(ProviderKind::OpenAI, fake.chat_base()),
                          stream_provider(ProviderKind::Anthropic, fake.messages_url()),
                          stream_provider(ProviderKind::GoogleGemini, fake.gemini_base())}) {
        auto got = run_stream_on(client, p);
        EXPECT_TRUE(got.result) << display_name(p.kind);
        EXPECT_EQ(got.pieces, kHello) << display_name(p.kind);
        auto answer = complete_with(client, p, "Hi");
        ASSERT_TRUE(answer) << display_name(p.kind);
        EXPECT_EQ(*answer, "Hello from the fake");
        // One client makes both calls in all three rounds, so a count still at 1 after the last
        // round means that six requests shared one connection.
        EXPECT_EQ(fake.http().connection_count(), 1u) << display_name(p.kind);
    }
}

// What a server sends after "[DONE]" never reaches the receiver; a rest past the drain bounds
// costs the connection instead of holding the call.
TEST(Stream, WhatFollowsTheEndIsDroppedWithinBounds) {
    std::string late_event = FakeLlmServer::chat_events({"late"}, false)[1];
    struct Case {
        std::string name;
        std::vector<std::string> rest;
        std::chrono::milliseconds gap;
        size_t connections;  // for the stream and one request after it
    };
    // The filler of the second case alone is 64 * 4096 = 262144 bytes, and the third takes about
    // 40 * 50 ms = 2 s to arrive. Both cost the connection, so the request afterwards opens a
    // second one; the short rest is read to its end and the first connection serves both.
    std::vector<Case> cases{
        {"a short rest", {late_event, ": bye\n\n"}, 0ms, 1},
        {"a rest over the byte bound",
         std::vector<std::string>(64, late_event + ": " + std::string(4096, 'x') + "\n\n"), 0ms, 2},
        {"a rest that trickles past the time bound", std::vector<std::string>(40, ": tick\n\n"), 50ms, 2},
    };
    for (const auto& c : cases) {
        FakeLlmServer fake;
        Reply events = Reply::sse({});
        events.pieces = FakeLlmServer::chat_events(kHello);
        events.pieces->insert(events.pieces->end(), c.rest.begin(), c.rest.end());
        events.piece_delay = c.gap;
        fake.http().on("POST", "/v1/chat/completions", events);
        net::HttpClient client;

        LogCapture logs;
        auto got = run_stream_on(client, stream_provider(ProviderKind::OpenAI, fake.chat_base()));
        EXPECT_TRUE(got.result) << c.name;
        EXPECT_EQ(got.pieces, kHello) << c.name;
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(logs.text(), "") << c.name;

        // What this request answers does not matter; it only shows whether the old connection
        // could be used again.
        ASSERT_TRUE(client.send(net::Request::get(fake.root() + "/")));
        EXPECT_EQ(fake.http().connection_count(), c.connections) << c.name;
    }
}

// A receiver that has gone cancels the request at once: the rest of the body is not read
// for the connection's sake, even when it is only the end event.
TEST(Stream, AReceiverGoneAbortsEvenAStreamAboutToEnd) {
    for (bool after_first : {false, true}) {
        FakeLlmServer fake(100);
        // The whole stream in one piece: the receiver, on a queue of one, leaves after the
        // first piece while the others are being handed over, before the end event is read.
        std::string body;
        // Joined into one write, the events can reach the client together, so "[DONE]" may already
        // have arrived when the receiver leaves.
        for (const auto& e : FakeLlmServer::chat_events({"a", "b", "c"})) body += e;
        Reply whole = Reply::sse({});
        whole.pieces = {body};
        fake.http().on("POST", "/v1/chat/completions", [whole](const testing::RecordedRequest& r) {
            // Both calls below use this path; only the streamed one gets the events, and the plain
            // one a bare object.
            return r.body.find("\"stream\":true") != std::string::npos ? whole : Reply::json("{}");
        });
        net::HttpClient client;
        auto p = stream_provider(ProviderKind::OpenAI, fake.chat_base());
        // With room for one, three pieces cannot all be handed over: if the reader takes "a" and
        // leaves, "b" can fill the queue but "c" finds no room, and the sender meets the closed
        // receiver.
        auto [tx, rx] = bounded_channel<std::string>(1);
        std::thread reader([&, rx = std::move(rx)]() mutable {
            if (after_first) rx.recv();
            rx.close();
        });
        // A receiver that leaves is no failure, so the call still succeeds.
        EXPECT_TRUE(complete_stream_with(client, p, "Hi", std::move(tx)));
        reader.join();
        ASSERT_TRUE(complete_with(client, p, "Hi"));
        // The fake would keep the connection, so a second one shows that the client gave the first
        // up.
        EXPECT_EQ(fake.http().connection_count(), 2u) << "receiver gone after the first piece: " << after_first;
    }
}

TEST(Stream, AReaderThatStopsEndsTheRequest) {
    FakeLlmServer fake;
    // No end event: the server would hold the connection for ever.
    fake.http().on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest&) {
        Reply r = Reply::sse({});
        r.pieces = FakeLlmServer::chat_events({"first"}, false);
        // The server neither ends the stream nor closes it, so the closed receiver is what must
        // end the call within the limit.
        r.keep_open = true;
        return r;
    });
    LogCapture logs;
    auto [tx, rx] = bounded_channel<std::string>(10);
    std::thread reader([rx = std::move(rx)]() mutable {
        rx.recv();
        rx.close();
    });
    net::HttpClient client;
    auto start = Clock::now();
    auto result =
        complete_stream_with(client, stream_provider(ProviderKind::OpenAI, fake.chat_base()), "Hi", std::move(tx));
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(logs.text(), "");

    // Gone before the first piece: the request is still sent, and nothing is logged.
    fake.http().on("POST", "/v1/chat/completions", [](const testing::RecordedRequest&) {
        Reply r = Reply::sse({});
        r.pieces = FakeLlmServer::chat_events({"Hel", "lo"});
        return r;
    });
    auto [tx2, rx2] = bounded_channel<std::string>(10);
    rx2.close();
    size_t before = fake.requests().size();
    EXPECT_TRUE(
        complete_stream_with(client, stream_provider(ProviderKind::OpenAI, fake.chat_base()), "Hi", std::move(tx2)));
    EXPECT_EQ(fake.requests().size(), before + 1);
    EXPECT_EQ(logs.text(), "");
}

TEST(Stream, ASlowReaderOnACapacityOneQueueLosesNothing) {
    FakeLlmServer fake;
    std::vector<std::string> many;
    // Numbered pieces show a loss or a swap, and the blank at the end shows that pieces are not
    // trimmed.
    for (int i = 0; i < 60; ++i) many.push_back("p" + std::to_string(i) + " ");
    fake.set_stream(many);
    // At 3 ms each the reader needs at least 180 ms for the 60 pieces while the queue holds one,
    // so the sender has to wait for room and must not drop.
    auto got = run_stream(stream_provider(ProviderKind::OpenAI, fake.chat_base()), "Hi", 1, 3ms);
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.pieces, many);
}

TEST(Stream, FailuresBeforeTheFirstPieceAreErrors) {
    FakeLlmServer fake;
    struct Case {
        std::function<void()> script;
        LlmError::Kind kind;
        std::string text;  // the start of the error text
        std::string warn;  // the start of the logged text
    };
    // The rows run in order on one server, so the last has to clear the error set before it. A 201
    // is refused like a 401, though it is a success code, and a 200 must also have the event
    // stream's content type. Bad bytes, an overlong line and a stream that closes without an event
    // count as network errors, not API errors. The long line passes the limit by the six bytes of
    // "data: ".
    std::vector<Case> cases{
        {[&] { fake.set_error(401, "unauthorized"); }, LlmError::Kind::ApiError, "API error for OpenAI: unauthorized",
         "EventSource stream error: Invalid status code: 401 Unauthorized"},
        {[&] { fake.set_error(201, "made"); }, LlmError::Kind::ApiError, "API error for OpenAI: made",
         "EventSource stream error: Invalid status code: 201 Created"},
        {[&] { fake.set_error(200, R"({"choices":[]})", "application/json"); }, LlmError::Kind::ApiError,
         "Invalid header value: \"application/json\"",
         "EventSource stream error: Invalid header value: \"application/json\""},
        {[&] { fake.set_error(200, "data: \xff\n\n", "text/event-stream"); }, LlmError::Kind::NetworkError,
         "event stream is not valid UTF-8", "EventSource stream error: event stream is not valid UTF-8"},
        {[&] { fake.set_error(200, "data: " + std::string(net::kMaxSseLineBytes, 'a'), "text/event-stream"); },
         LlmError::Kind::NetworkError, "event stream line too long",
         "EventSource stream error: event stream line too long"},
        {[&] {
             fake.clear_error();
             fake.set_stream({}, StreamEnd::Close);
         },
         LlmError::Kind::NetworkError, "Stream ended", "EventSource stream error: Stream ended"},
    };
    for (const auto& c : cases) {
        c.script();
        LogCapture logs;
        auto got = run_stream(stream_provider(ProviderKind::OpenAI, fake.chat_base()));
        ASSERT_FALSE(got.result) << c.text;
        EXPECT_EQ(got.result.error().kind(), c.kind) << c.text;
        EXPECT_TRUE(got.result.error().text().starts_with(c.text)) << got.result.error().text();
        EXPECT_TRUE(got.pieces.empty());
        EXPECT_TRUE(got.closed);
        ASSERT_EQ(logs.records().size(), 1u) << logs.text();
        EXPECT_TRUE(logs.records()[0].message.starts_with(c.warn)) << logs.records()[0].message;
        EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
    }

    // Only the start of a huge refusal is kept, without a key cut short at its end.
    const std::string key = "sk-key-0123";
    // The limit falls four bytes into the key, so "sk-k" would stand at the end of what is kept. A
    // search for the whole key would miss that stump, so it has to be cut off as well: the
    // expected text is the x's alone.
    fake.set_error(401, std::string(kRefusedBodyLimit - 4, 'x') + key + std::string(size_t{1} << 20, 'y'));
    auto huge = run_stream(stream_provider(ProviderKind::OpenAI, fake.chat_base(), "m", std::nullopt, key));
    ASSERT_FALSE(huge.result);
    EXPECT_EQ(huge.result.error().text(), "API error for OpenAI: " + std::string(kRefusedBodyLimit - 4, 'x'));

    // Nothing listening, Gemini style: the error names the address but never the key.
    LogCapture logs;
    testing::ClosedPort port;
    ASSERT_NE(port.port(), 0);
    auto down = run_stream(
        stream_provider(ProviderKind::GoogleGemini, port.url() + "/v1beta/models", "m", std::nullopt, "SECRET&key"));
    ASSERT_FALSE(down.result);
    EXPECT_EQ(down.result.error().kind(), LlmError::Kind::NetworkError);
    EXPECT_NE(down.result.error().text().find(port.url()), std::string::npos);
    // The part before "&" is searched for, so the key would be found in the log even if the rest
    // of it were escaped.
    EXPECT_EQ(logs.text().find("SECRET"), std::string::npos);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "EventSource stream error: error sending request"));
    EXPECT_TRUE(down.closed);

    // A record with an empty base address cannot form its request: nothing sent or logged.
    LogCapture quiet;
    size_t before = fake.requests().size();
    auto unformed = run_stream(stream_provider(ProviderKind::OpenAI, ""));
    ASSERT_FALSE(unformed.result);
    EXPECT_EQ(unformed.result.error().display(), "API Request Failed: Failed to clone req builder");
    // The queue has to close on this early way out too, or the reader in run_stream would hang.
    EXPECT_TRUE(unformed.closed);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(fake.requests().size(), before);

    // A key is never sent to the OpenAI address standing in for a kind without one.
    auto borrowed = run_stream(resolve_from_settings("my-server", "sk-key", "m", std::nullopt, std::nullopt));
    // The provider comes from resolve_from_settings because that sets the borrowed flag, which
    // stream_provider leaves false; the flag together with a key makes the call refuse.
    ASSERT_FALSE(borrowed.result);
    EXPECT_EQ(borrowed.result.error().kind(), LlmError::Kind::ApiError);
    EXPECT_TRUE(borrowed.closed);
}

// Break and Close both come after two good pieces, so the caller gets the pieces and a success.
// Gemini is left out: it has no end event, so a closed connection is its normal end.
TEST(Stream, FailuresAfterAPieceEndTheStreamWithAWarning) {
    FakeLlmServer fake;
    for (auto end : {StreamEnd::Break, StreamEnd::Close}) {
        fake.set_stream(kHello, end);
        for (const auto& p : {stream_provider(ProviderKind::OpenAI, fake.chat_base()),
                              stream_provider(ProviderKind::Anthropic, fake.messages_url())}) {
            LogCapture logs;
            auto got = run_stream(p);
            EXPECT_TRUE(got.result) << display_name(p.kind);
            EXPECT_EQ(got.pieces, kHello);
            ASSERT_EQ(logs.records().size(), 1u) << logs.text();
            if (end == StreamEnd::Close) {
                EXPECT_EQ(logs.records()[0].message, "EventSource stream error: Stream ended");
            } else {
                // The text after the prefix names the cause of the break, and its wording is not
                // pinned here.
                EXPECT_TRUE(logs.records()[0].message.starts_with("EventSource stream error: ")) << logs.text();
            }
        }
    }
}

}  // namespace
}  // namespace tarvenix::models
