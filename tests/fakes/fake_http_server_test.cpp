/*
 * Tests the fake server over real connections with libcurl as the client. The write callback
 * stamps each block of bytes with its arrival time, which lets the tests judge streaming and
 * delays as well as content. fetch runs a transfer to its end or time-out, while fetch_held gives
 * up on a stream that is meant to stay open. Time limits are mostly lower bounds, so a slow
 * machine does not fail them.
 */
#include "fakes/fake_http_server.h"

#include <curl/curl.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace tarvenix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Chunk {
    std::string bytes;
    Clock::time_point at;
};

// libcurl treats any return value other than the size offered as a write error and ends the
// transfer. The data has no terminating NUL, so the length is passed explicitly.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::vector<Chunk>*>(user)->push_back({std::string(data, size * n), Clock::now()});
    return size * n;
}

struct Fetched {
    CURLcode code;
    long status = 0;
    std::vector<Chunk> chunks;
    std::string all() const {
        std::string s;
        for (const auto& c : chunks) s += c.bytes;
        return s;
    }
};

// An empty body sends a GET and any other a POST, since setting the post fields switches the
// method. A failed transfer is reported in the code and leaves the status at 0 if no response
// came.
Fetched fetch(const std::string& url, const std::string& body = "", long timeout_ms = 5000) {
    Fetched f;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.chunks);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_slist* headers = curl_slist_append(nullptr, "X-Test: Yes");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so the body must stay alive until the transfer is done.
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    f.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    // The header list must outlive the transfer too, so it is freed only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return f;
}

// A stream read until `held` after its first bytes (or 10 s without any), then given up: a
// busy machine may take long for the first piece, and only what follows it is in question.
Fetched fetch_held(const std::string& url, std::chrono::milliseconds held) {
    struct Watch {
        Fetched f;
        std::chrono::milliseconds held;
        Clock::time_point started = Clock::now();
    } w{{}, held};
    // A result of 1 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. It is asked at libcurl's
    // own pace, so the stream may be held somewhat longer than requested.
    auto on_progress = [](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        auto& w = *static_cast<Watch*>(user);
        auto now = Clock::now();
        if (w.f.chunks.empty()) return now - w.started > 10s ? 1 : 0;
        return now - w.f.chunks.front().at > w.held ? 1 : 0;
    };
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &w.f.chunks);
    // Progress reporting is off by default, and without this the callback would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // The plus turns the lambda into a plain function pointer, which a variadic C function needs.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &w);
    w.f.code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return w.f;
}

TEST(FakeHttpServer, RecordsRequestsAndAnswersFromScript) {
    FakeHttpServer server;
    // Two replies for three posts: the third gets the second reply again. The query in the first
    // URL plays no part in matching the route.
    server.on_sequence("POST", "/v1/x", {Reply::json(R"({"n":1})"), Reply::json(R"({"n":2})", 201)});
    auto a = fetch(server.base_url() + "/v1/x?k=v%20w", R"({"a":1})");
    auto b = fetch(server.base_url() + "/v1/x", "z");
    auto c = fetch(server.base_url() + "/v1/x", "z");
    auto missing = fetch(server.base_url() + "/nothing");
    EXPECT_EQ(a.all(), R"({"n":1})");
    EXPECT_EQ(b.status, 201);
    EXPECT_EQ(c.all(), R"({"n":2})");
    EXPECT_EQ(missing.status, 404);

    auto reqs = server.requests();
    // The request that got the 404 is recorded as well.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/x");
    EXPECT_EQ(reqs[0].query, "k=v%20w");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header("x-test"), "Yes");
    EXPECT_EQ(reqs[3].method, "GET");
}

TEST(FakeHttpServer, StreamsEventsPieceByPieceBeforeTheEnd) {
    FakeHttpServer server;
    auto reply = Reply::sse({"one", "two", "three"});
    reply.piece_delay = 150ms;
    server.on("GET", "/stream", reply);
    auto f = fetch(server.base_url() + "/stream");
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.all(), "data: one\n\ndata: two\n\ndata: three\n\n");
    // The first piece reached the client well before the last was written (two pauses later;
    // a busy machine may hand over the first one late).
    ASSERT_GE(f.chunks.size(), 3u);
    // Two pauses make 300 ms on the server's side; half of that is enough to show that the pieces
    // were not held back until the end.
    EXPECT_GE(f.chunks.back().at - f.chunks.front().at, 150ms);
    EXPECT_EQ(f.chunks.front().bytes, "data: one\n\n");
}

TEST(FakeHttpServer, StreamCanStayOpenOrBreakOff) {
    FakeHttpServer server;
    auto open = Reply::sse({"x"});
    open.keep_open = true;
    server.on("GET", "/open", open);
    auto broken = Reply::sse({"y"});
    broken.close_early = true;
    server.on("GET", "/broken", broken);

    auto held = fetch_held(server.base_url() + "/open", 300ms);
    // This code shows that the client gave up and the server did not end the stream.
    EXPECT_EQ(held.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(held.all(), "data: x\n\n");

    auto cut = fetch(server.base_url() + "/broken");
    // Any error will do here, as long as the bytes sent before the break still arrive.
    EXPECT_NE(cut.code, CURLE_OK);
    EXPECT_EQ(cut.all(), "data: y\n\n");
}

TEST(FakeHttpServer, DelaysAnswers) {
    FakeHttpServer server;
    auto r = Reply::text("late");
    r.delay = 200ms;
    server.on("GET", "/slow", r);
    auto start = Clock::now();
    EXPECT_EQ(fetch(server.base_url() + "/slow").all(), "late");
    // 190 ms leaves a little room below the 200 ms delay for timer rounding.
    EXPECT_GE(Clock::now() - start, 190ms);
    // The request was recorded before its answer, so this returns without waiting.
    EXPECT_TRUE(server.wait_for_requests(1, 1s));
}

}  // namespace
}  // namespace tarvenix::testing
