/*
 * Runs real servers on loopback sockets and checks their answers, limits and shutdown from the
 * client's side. A test usually calls start(), which binds a server and gives it to a
 * RunningServer with a thread for run(); it then connects to port(), sends literal bytes and reads
 * back what comes. Handlers run on the server's threads, so what they share with a test sits in
 * structs held by shared_ptr, and Flags tell the test when a step has been reached. The WebSocket
 * tests go one step further: the handler's answer carries an `upgrade` task, which receives the
 * socket once the handshake is done.
 */
#include "web/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/ws_client.h"

namespace tarvenix::web {
namespace {

using namespace std::chrono_literals;
using RawConnection = tarvenix::testing::RawConnection;
using WsClient = tarvenix::testing::WsClient;

// An upper bound rather than a pause: a Flag's wait returns as soon as the flag is up, so the ten
// seconds pass in full only when something expected does not happen.
constexpr std::chrono::milliseconds kWait = 10s;

// A flag one thread raises and another waits for, within a bound.
class Flag {
public:
    // There is no way to lower the flag again, so a wait that begins after the raise returns at
    // once and no signal is lost between the two threads.
    void raise() {
        std::lock_guard lock(mutex_);
        up_ = true;
        // Notified with the mutex still held, so a waiter cannot return, and perhaps destroy the
        // flag, while notify_all is still at work on it.
        changed_.notify_all();
    }
    // Gives false when the time runs out with the flag still down. The predicate is checked before
    // sleeping and after each wake-up, which covers both an earlier raise and a spurious wake-up.
    bool wait(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return up_; });
    }
    // Looks without waiting, for tests that must show that something has not happened yet.
    bool is_up() {
        std::lock_guard lock(mutex_);
        return up_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool up_ = false;
};

// A bound server whose run() goes on a thread of its own until stop() or scope end.
class RunningServer {
public:
    // `server` must not be null, since its port is read during construction. The thread gets the
    // plain pointer to the server, which stays valid because the object itself does not move and
    // stop() joins the thread before destroying it.
    explicit RunningServer(std::unique_ptr<Server> server)
        : server_(std::move(server)), thread_([s = server_.get()] { s->run(); }) {}
    ~RunningServer() { stop(); }

    std::uint16_t port() const { return port_; }
    // Stops, waits for run() to return and destroys the server.
    void stop() {
        // After the first call `server_` is null, so a test may stop the server itself and leave
        // the destructor to call this again.
        if (!server_) return;
        // The order matters: stop() makes run() return, the join waits until it has, and only then
        // may the object that run() was using go away.
        server_->stop();
        thread_.join();
        server_.reset();
    }

private:
    // Members are initialised in the order they are declared: `port_` reads from `server_`, and
    // the thread starts last. The port is a copy, so port() still answers after stop() has
    // destroyed the server.
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = server_->port();
    std::thread thread_;
};

// A function that returns a value cannot use ASSERT_*, so a failed bind is recorded with
// ADD_FAILURE and reported as null. Callers therefore check the result with ASSERT_TRUE before
// they use it.
std::unique_ptr<RunningServer> start(Handler handler, ServerOptions options = {}) {
    auto bound = Server::bind(options, std::move(handler));
    if (!bound) {
        ADD_FAILURE() << "bind: " << bound.error().message();
        return nullptr;
    }
    return std::make_unique<RunningServer>(std::move(*bound));
}

// The routes most tests use.
//   /echo     what the request looked like
//   /body     reads the body, at most ?max=N bytes
//   /ignore   answers without reading the body
//   /close    answers with "Connection: close"
//   /headers  the request's headers, in order
Response routes(Request& r) {
    if (r.path == "/echo") {
        return Response::text(200, r.method + " " + r.path + " [" + r.query + "] " + std::to_string(r.version) + " " +
                                       r.peer + (r.upgradable ? " upgradable" : ""));
    }
    if (r.path == "/body") {
        // "max=5" leaves "5" once its first four characters are skipped. std::stoul throws on text
        // that does not start with a number, so a test that writes "max=" must put digits after
        // it.
        std::size_t max = r.query.starts_with("max=") ? std::stoul(r.query.substr(4)) : kMaxBodyBytes;
        auto body = r.body(max);
        if (!body) {
            // Keeps the two failures of a body read apart: 413 when it passes `max`, 400 when it
            // broke off or could not be parsed.
            return body.error().too_long ? Response::text(413, "too long")
                                         : Response::text(400, "broken: " + body.error().text);
        }
        // The length comes first, so an empty body reads "0:" and a truncated one shows in the
        // number as well as in the text.
        return Response::text(200, std::to_string(body->size()) + ":" + *body);
    }
    if (r.path == "/ignore") return Response::text(200, "ignored");
    if (r.path == "/close") {
        auto answer = Response::text(200, "bye");
        answer.set_header("Connection", "close");
        return answer;
    }
    if (r.path == "/headers") {
        std::string out;
        for (const auto& h : r.headers) out += h.name + "=" + h.value + ";";
        return Response::text(200, out);
    }
    return Response::text(404, "not found");
}

// Besides being a plain request, this serves as a probe: sent on a connection that was used
// before, it gets exactly kFollowUpAnswer only if the earlier exchange left no bytes behind in
// either direction.
constexpr std::string_view kFollowUp = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kFollowUpAnswer = "GET /echo [] 11 127.0.0.1 upgradable";

// Encodes the pieces as a chunked body, with sizes in hexadecimal: "hello" and " world" become 5,
// hello, 6, " world" and the closing 0, with CRLF between. A piece must not be empty, because a
// chunk of size 0 ends the body.
std::string chunked(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto p : pieces) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
    return out + "0\r\n\r\n";
}

TEST(ServerHttp, AnswersEachKindOfRequestAndKeepsTheConnectionWhenItShould) {
    auto server = start(routes);
    ASSERT_TRUE(server);
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::string body;  // after HEAD: the body whose length Content-Length must give
        // Selects the check at the end of a case: a second request on the same connection must be
        // answered, or the server must close it.
        bool stays_open = true;
        bool head = false;
        std::optional<std::string> connection;  // the answer's Connection header
    };
    // Both texts begin with the headers, so that a case can put its own request line in front,
    // with the path and limit it needs.
    const std::string post_5 = "Host: h\r\nContent-Length: 5\r\n\r\nhello";
    const std::string post_chunked = "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hello", " world"});
    // The refusals with 413 are expected to leave the connection open, so the server has to get
    // past the rest of the body as well. With max=8 the chunked body fails at its second piece: 5
    // bytes fit, 11 do not.
    const Case cases[] = {
        {"GET with a query split at the first ?", "GET /echo?a=1&b=x%20y?z HTTP/1.1\r\nHost: h\r\n\r\n", 200,
         "GET /echo [a=1&b=x%20y?z] 11 127.0.0.1 upgradable"},
        {"GET without a query", std::string(kFollowUp), 200, std::string(kFollowUpAnswer)},
        {"headers reach the handler in order", "GET /headers HTTP/1.1\r\nHost: h\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\n\r\n",
         200, "Host=h;X-B=2;x-a=1;X-B=3;"},
        {"POST body read through the body source", "POST /body HTTP/1.1\r\n" + post_5, 200, "5:hello"},
        {"chunked body", "POST /body HTTP/1.1\r\n" + post_chunked, 200, "11:hello world"},
        {"POST without a body", "POST /body HTTP/1.1\r\nHost: h\r\n\r\n", 200, "0:"},
        {"body exactly at the limit", "POST /body?max=5 HTTP/1.1\r\n" + post_5, 200, "5:hello"},
        {"Content-Length over the limit", "POST /body?max=4 HTTP/1.1\r\n" + post_5, 413, "too long"},
        {"chunked body over the limit", "POST /body?max=8 HTTP/1.1\r\n" + post_chunked, 413, "too long"},
        {"a small body the handler never reads is dropped", "POST /ignore HTTP/1.1\r\n" + post_5, 200, "ignored"},
        {"a small chunked body the handler never reads is dropped", "POST /ignore HTTP/1.1\r\n" + post_chunked, 200,
         "ignored"},
        {"HEAD: the length of the body, not the body", "HEAD /echo HTTP/1.1\r\nHost: h\r\n\r\n", 200,
         "HEAD /echo [] 11 127.0.0.1 upgradable", true, true},
        {"HTTP/1.0 closes after the answer", "GET /echo HTTP/1.0\r\n\r\n", 200, "GET /echo [] 10 127.0.0.1", false},
        {"HTTP/1.0 with keep-alive stays", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
         "GET /echo [] 10 127.0.0.1", true, false, "keep-alive"},
        {"the client's Connection: close", "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
         std::string(kFollowUpAnswer), false, false, "close"},
        {"the handler's Connection: close", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", 200, "bye", false, false,
         "close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(server->port());
        conn.send(c.request);
        // The reader has to know about HEAD: such an answer gives a Content-Length but no body,
        // and waiting for those bytes would run into the time limit.
        auto answer = conn.read_response(kWait, c.head);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.head) {
            EXPECT_EQ(answer->header("Content-Length"), std::to_string(c.body.size()));
        } else {
            EXPECT_EQ(answer->body, c.body);
        }
        // An empty optional is an expectation too: the header must be absent. That holds for the
        // plain HTTP/1.0 case, where the connection closes without the answer saying so.
        EXPECT_EQ(answer->header("Connection"), c.connection);
        if (c.request.find("HTTP/1.0") != std::string::npos) {
            EXPECT_TRUE(answer->status_line.starts_with("HTTP/1.0 "));
        }
        if (c.stays_open) {
            // Any byte left of this exchange would spoil the next one.
            conn.send(kFollowUp);
            auto next = conn.read_response(kWait);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(next->body, kFollowUpAnswer);
        } else {
            EXPECT_TRUE(conn.closed_within(kWait));
        }
    }
}

TEST(ServerHttp, OneConnectionCarriesSequentialAndPipelinedRequests) {
    auto server = start(routes);
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    for (int i = 0; i < 3; ++i) {
        // The number in the query differs from round to round, so an answer that belonged to
        // another request would be noticed.
        conn.send("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto answer = conn.read_response(kWait);
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, "GET /echo [n=" + std::to_string(i) + "] 11 127.0.0.1 upgradable");
    }
    // Two requests in one send, with nothing between "abc" and "GET". The server must end the body
    // after 3 bytes and keep what it has already read beyond them as the start of the next
    // request.
    conn.send(
        "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /echo?n=last HTTP/1.1\r\nHost: h\r\n\r\n");
    auto first = conn.read_response(kWait);
    auto second = conn.read_response(kWait);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "3:abc");
    EXPECT_EQ(second->body, "GET /echo [n=last] 11 127.0.0.1 upgradable");
}

// The thread that answered a kept connection waits only a moment for its next request and
// for room to write: a client slower than that is served all the same, through the reactor.
TEST(ServerHttp, AKeptConnectionIsServedAtTheClientsPace) {
    // Too much for one write to a client that is not reading yet. It is declared before the server
    // because the handler refers to it, and locals are destroyed in reverse order.
    const std::string big(8 * 1024 * 1024, 'b');
    auto server = start([&big](Request& r) { return Response::text(200, r.path == "/big" ? big : r.path); });
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    // Pauses at three points: before the request, after its first 10 bytes, and before the answer
    // is read. These make the server wait for a request to begin, for the rest of its head, and
    // for room to write.
    auto ask = [&](std::string_view path, std::chrono::milliseconds pause) {
        std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        std::this_thread::sleep_for(pause);
        conn.send(head.substr(0, 10));
        std::this_thread::sleep_for(pause);
        conn.send(head.substr(10));
        std::this_thread::sleep_for(pause);  // before the answer is read
        return conn.read_response(kWait);
    };
    // Without a pause the requests follow closely on one another; with 50 ms the client is slow at
    // each point. "/after" shows that the connection is still in step once the large answer has
    // gone through.
    for (auto pause : {0ms, 50ms}) {
        for (std::string_view path : {"/small", "/big", "/after"}) {
            auto answer = ask(path, pause);
            ASSERT_TRUE(answer) << path << " " << pause.count();
            EXPECT_EQ(answer->body, path == "/big" ? big : std::string(path)) << pause.count();
        }
    }
}

TEST(ServerHttp, SendsTheHandlersHeadersWithALengthAndNothingThatCouldSplitTheAnswer) {
    auto server = start([](Request&) {
        Response r = Response::text(201, "made");
        r.headers.push_back({"X-Trace", "abc"});
        // The length must come from the body, 4 for "made". A client that believed 999 would wait
        // for bytes that never come.
        r.headers.push_back({"Content-Length", "999"});
        // Written out as it is, this value would end its own line and add a header called
        // Injected. The checks below expect the whole header to be dropped, not just the part
        // after the line break.
        r.headers.push_back({"X-Bad", "a\r\nInjected: 1"});
        return r;
    });
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    conn.send(kFollowUp);
    auto answer = conn.read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "made");
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->header("X-Trace"), "abc");
    EXPECT_EQ(answer->header("Content-Length"), "4");
    EXPECT_EQ(answer->header("Injected"), std::nullopt);
    EXPECT_EQ(answer->header("X-Bad"), std::nullopt);
    EXPECT_EQ(answer->header("Server"), std::nullopt);
    EXPECT_EQ(answer->header("Date"), std::nullopt);
}

TEST(ServerHttp, ALargeUnreadBodyEndsTheConnectionAfterTheAnswer) {
    auto server = start(routes);
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    // Unlike the 5-byte bodies sent to "/ignore" above, which are read and dropped, a body of this
    // size is not worth reading to save the connection. The answer must announce the close, so
    // that the client does not send another request on it.
    std::string body(200'000, 'x');
    conn.send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    conn.try_send(body);  // the server may stop taking it once it has answered
    auto answer = conn.read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ignored");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(conn.closed_within(kWait));
}

TEST(ServerHttp, WaitsForTheBodyAfterAnsweringOneHundredContinue) {
    auto server = start(routes);
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    conn.send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // An interim 100 answer has no body and no length, so it is read the way a HEAD answer is. The
    // body is sent only after it has arrived, which shows that the server does not wait for the
    // body first.
    auto interim = conn.read_response(kWait, /*head_request=*/true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    conn.send("hello");
    auto answer = conn.read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "5:hello");
}

TEST(ServerHttp, ServesAnOrdinaryClient) {
    auto server = start(routes);
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", server->port());
    client.set_keep_alive(true);
    client.set_read_timeout(10, 0);

    auto get = client.Get("/echo?x=1");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "GET /echo [x=1] 11 127.0.0.1 upgradable");

    // A body of a million bytes takes many reads, and comparing it whole shows that none of them
    // was lost, repeated or put out of order.
    std::string big(1'000'000, 'b');
    auto post = client.Post("/body", big, "application/octet-stream");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body, "1000000:" + big);

    // The length is not given in advance, so the client sends this body in chunks. The callback
    // writes ten digits at offsets 0, 10 and 20 and finishes at 30, which makes 30 bytes.
    auto streamed = client.Post(
        "/body",
        [](size_t offset, httplib::DataSink& sink) {
            if (offset < 30) {
                sink.write("0123456789", 10);
            } else {
                sink.done();
            }
            return true;
        },
        "text/plain");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->body, "30:012345678901234567890123456789");

    auto head = client.Head("/echo");
    ASSERT_TRUE(head);
    // The body would begin with "HEAD" instead of "GET", hence one character more than
    // kFollowUpAnswer.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(std::string(kFollowUpAnswer).size() + 1));
    EXPECT_TRUE(head->body.empty());
}

TEST(ServerLimits, AClientSlowToSendItsHeadersIsDisconnected) {
    auto server = start(routes, {.header_timeout = 1s});
    ASSERT_TRUE(server);
    struct Case {
        std::string_view name;
        std::string_view sent;
        bool answered_first;
    };
    // The same limit applies in three states: nothing received, a head begun but not ended, and a
    // kept connection waiting for its next request. In the last one the answer is read first, so
    // that the close seen afterwards is the time limit's doing.
    for (auto [name, sent, answered_first] : std::initializer_list<Case>{
             {"idle from the start", "", false},
             {"a request line, never the end of the headers", "GET /echo HTTP/1.1\r\nHost: h\r\n", false},
             {"idle after an answered request", kFollowUp, true},
         }) {
        SCOPED_TRACE(name);
        RawConnection conn(server->port());
        if (!sent.empty()) conn.send(sent);
        if (answered_first) {
            ASSERT_TRUE(conn.read_response(kWait));
        }
        EXPECT_TRUE(conn.closed_within(kWait));
    }
}

// 127.0.0.2 and 127.0.0.3 stand for two other machines on the LAN.
TEST(ServerLimits, HalfSentHeadsAreBoundedPerPeerAndOthersStayServed) {
    constexpr std::size_t kBound = 4;
    auto server = start(routes, {.max_unfinished_heads_per_peer = kBound});
    ASSERT_TRUE(server);
    // The blank line that ends a head is missing. Sending "\r\n" later completes the request, and
    // the tests below use that to finish a head at a moment of their choosing.
    const std::string half_head = "GET /echo HTTP/1.1\r\nHost: h\r\n";
    // The client binds its end to `source`, and on Linux any 127.x.x.x address works for that. The
    // server then sees a different peer for each address, although all of them are this process.
    auto from = [&](const std::string& source) {
        return std::make_unique<RawConnection>(server->port(), "127.0.0.1", source);
    };

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < kBound; ++i) {
        slow.push_back(from("127.0.0.2"));
        slow.back()->send(half_head);
    }
    // Beyond the bound a new connection that sends nothing is closed within a moment, and one
    // that sends half a head at once; one that sends a whole request is answered.
    EXPECT_TRUE(from("127.0.0.2")->closed_within(2s));
    auto half = from("127.0.0.2");
    half->send(half_head);
    EXPECT_TRUE(half->closed_within(2s));
    auto whole = from("127.0.0.2");
    whole->send(kFollowUp);
    auto answered = whole->read_response(kWait);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "GET /echo [] 11 127.0.0.2 upgradable");
    // One accepted beyond the bound whose peer's place comes free before its first bytes has
    // as long for the rest of its head as any other.
    auto late = from("127.0.0.2");
    std::this_thread::sleep_for(50ms);  // accepted meanwhile, without a place
    // Finishing this head frees one of the four places before `late` has sent anything. The 400 ms
    // pause that follows in the middle of the head of `late` shows that it is no longer held to
    // the short time allowed beyond the bound.
    slow.front()->send("\r\n");
    ASSERT_TRUE(slow.front()->read_response(kWait));
    late->send(half_head);
    std::this_thread::sleep_for(400ms);
    late->send("\r\n");
    ASSERT_TRUE(late->read_response(kWait));

    // Others are served meanwhile: the operator on 127.0.0.1 ...
    RawConnection operator_conn(server->port());
    operator_conn.send(kFollowUp);
    auto answer = operator_conn.read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kFollowUpAnswer);

    // ... and a peer that sends whole requests keeps more connections than the bound, also
    // when it opens them all at once, before the server has read any.
    std::vector<std::unique_ptr<RawConnection>> burst;
    // Sixteen connections against a bound of four. Whole requests must not count as unfinished
    // heads merely because the server has not come round to reading them yet.
    for (std::size_t i = 0; i < 4 * kBound; ++i) {
        burst.push_back(from("127.0.0.4"));
        burst.back()->send(kFollowUp);
    }
    for (std::size_t i = 0; i < burst.size(); ++i) ASSERT_TRUE(burst[i]->read_response(kWait)) << i;
    std::vector<std::unique_ptr<RawConnection>> kept;
    // Seven connections, each left open after its answer. Idle ones take no place under the bound,
    // so the next round of requests must succeed on all seven.
    for (std::size_t i = 0; i < kBound + 3; ++i) {
        kept.push_back(from("127.0.0.3"));
        kept.back()->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(kept.back()->read_response(kWait)) << i;
    }
    for (auto& conn : kept) {
        conn->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(conn->read_response(kWait));
    }

    // The slow heads were not cut: finished, each is answered.
    slow.back()->send("\r\n");
    answer = slow.back()->read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    // While that peer's bound is full, a kept connection that begins a head is closed too;
    // one that sends a whole request is answered.
    for (std::size_t i = 0; i < kBound; ++i) {
        slow.push_back(from("127.0.0.3"));
        slow.back()->send(half_head);
    }
    EXPECT_TRUE(from("127.0.0.3")->closed_within(kWait));  // and so those four hold the bound
    kept.front()->send(half_head);
    EXPECT_TRUE(kept.front()->closed_within(kWait));
    kept.back()->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(kept.back()->read_response(kWait));
}

TEST(ServerLimits, TheHeaderTimeOutDoesNotCutASlowHandler) {
    // Large enough that writing it takes more than one go.
    const std::string late(8 << 20, 'l');
    auto server = start(
        [&late](Request&) {
            // Sleeps past the one-second header limit. The limit covers the reading of a head
            // alone: it must not run on while the handler works or while the large answer is being
            // written.
            std::this_thread::sleep_for(1500ms);
            return Response::text(200, late);
        },
        {.header_timeout = 1s});
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    conn.send(kFollowUp);
    // Eight megabytes through a sanitizer on a busy machine have taken over ten seconds.
    auto answer = conn.read_response(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), late.size());
}

TEST(ServerLimits, HeadersOverTheLimitAreRefusedWith431) {
    auto server = start(routes, {.max_header_bytes = 1024});
    ASSERT_TRUE(server);
    struct Case {
        std::size_t filler;
        int status;
    };
    // With 600 bytes of filler the head stays under 1024 bytes, with 4000 it is far over. After
    // the refusal the connection closes, since the end of that head was not found.
    for (auto [filler, status] : {Case{600, 200}, Case{4000, 431}}) {
        SCOPED_TRACE(filler);
        RawConnection conn(server->port());
        conn.send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(filler, 'f') + "\r\n\r\n");
        auto answer = conn.read_response(kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        if (status == 431) {
            EXPECT_TRUE(conn.closed_within(kWait));
        }
    }
}

TEST(ServerBind, ABusyPortFailsWithTheSystemsText) {
    // This server is bound but never run, which shows that the port is taken from bind() onwards.
    // The text below is the Linux wording, where 98 is the number for an address in use.
    auto first = Server::bind({}, routes);
    ASSERT_TRUE(first);
    auto second = Server::bind({.port = (*first)->port()}, routes);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");

    EXPECT_FALSE(Server::bind({.host = "localhost"}, routes)) << "the host is an IP address, not a name";
}

TEST(ServerBind, APortIsFreeAgainOnceItsServerIsGone) {
    std::uint16_t port = 0;
    {
        auto server = start(routes);
        ASSERT_TRUE(server);
        port = server->port();
        // Declared after the server, so at the end of the block the client's end closes first and
        // the server stops after it. A connection that has just been in use must not keep the port
        // from being bound again.
        RawConnection conn(port);
        conn.send(kFollowUp);
        ASSERT_TRUE(conn.read_response(kWait));
    }
    auto again = start(routes, {.port = port});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port(), port);
}

TEST(ServerThreads, ABlockedHandlerDoesNotHoldUpOtherConnections) {
    struct Gate {
        Flag entered, released;
    };
    // The handler holds its own reference, so the flags live on for as long as a handler may still
    // touch them.
    auto gate = std::make_shared<Gate>();
    auto server = start(
        [gate](Request& r) {
            if (r.path == "/wait") {
                gate->entered.raise();
                return Response::text(200, gate->released.wait() ? "released" : "timed out");
            }
            gate->released.raise();
            return Response::text(200, "released the other");
        },
        {.io_threads = 1});
    ASSERT_TRUE(server);
    std::string waited;
    std::thread blocked([&] {
        RawConnection conn(server->port());
        conn.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
        // Twice the usual bound, because the handler itself may wait for kWait. That way a failure
        // shows up as the text "timed out" and not as a missing answer.
        if (auto answer = conn.read_response(2 * kWait)) waited = answer->body;
    });
    ASSERT_TRUE(gate->entered.wait());
    RawConnection other(server->port());
    other.send("GET /release HTTP/1.1\r\nHost: h\r\n\r\n");
    auto answer = other.read_response(kWait);
    // `waited` is written by the other thread and may be read only once that thread has been
    // joined.
    blocked.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "released the other");
    EXPECT_EQ(waited, "released");
}

TEST(ServerStop, DropsConnectionsAndServersComeAndGoCleanly) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Goes through 1, 2 and 3 I/O threads in turn, so that shutdown is tried with the
        // connections spread in different ways.
        auto server = start(routes, {.io_threads = 1 + static_cast<std::size_t>(i % 3)});
        ASSERT_TRUE(server);
        // The three connections are in different states when the server stops: nothing sent,
        // answered and kept open, and a body of which 3 of 10 bytes have arrived. stop() has to
        // close each of them.
        RawConnection idle(server->port());
        RawConnection served(server->port());
        served.send(kFollowUp);
        ASSERT_TRUE(served.read_response(kWait));
        RawConnection midway(server->port());
        midway.send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
        server->stop();
        EXPECT_TRUE(idle.closed_within(kWait));
        EXPECT_TRUE(served.closed_within(kWait));
        EXPECT_TRUE(midway.closed_within(kWait));
    }
    // Never run, and stopped before running.
    auto unused = Server::bind({}, routes);
    ASSERT_TRUE(unused);
    // run() is called on the test's own thread here. If it did not remember the earlier stop(), it
    // would not return and the test would hang.
    auto early = Server::bind({}, routes);
    ASSERT_TRUE(early);
    (*early)->stop();
    (*early)->run();
}

TEST(ServerStop, DoesNotWaitForABlockedHandlerNorLeaveABodyReadHanging) {
    // Shared ownership is essential here: the "/wait" handler is still running after the server is
    // gone, and it goes on using these flags.
    struct Probe {
        Flag in_wait, release, waited_out, in_body, body_done;
        std::mutex mutex;
        std::optional<std::expected<std::string, BodyError>> body;  // guarded by mutex
    };
    auto probe = std::make_shared<Probe>();
    auto server = start([probe](Request& r) {
        if (r.path == "/wait") {
            probe->in_wait.raise();
            // Longer than the test's own waits, so that the handler is still blocked when they
            // end, yet bounded, so that a failed test does not leave the thread waiting for good.
            probe->release.wait(3 * kWait);
            probe->waited_out.raise();
            return Response::text(200, "finally");
        }
        probe->in_body.raise();
        auto body = r.body(1000);
        {
            std::lock_guard lock(probe->mutex);
            probe->body = body;
        }
        // Raised after the result is stored, so that the test finds `body` filled in once it has
        // seen this flag.
        probe->body_done.raise();
        return Response::text(200, "read");
    });
    ASSERT_TRUE(server);
    RawConnection waiting(server->port());
    waiting.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    RawConnection reading(server->port());
    reading.send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    // Both handlers must be inside their waits before stop() is called. Otherwise the requests
    // might just be dropped, and nothing would be shown about running handlers.
    ASSERT_TRUE(probe->in_wait.wait());
    ASSERT_TRUE(probe->in_body.wait());

    server->stop();  // returns although a handler is still blocked
    EXPECT_TRUE(waiting.closed_within(kWait));
    ASSERT_TRUE(probe->body_done.wait());
    {
        std::lock_guard lock(probe->mutex);
        // Three things are checked in turn: the read returned, it returned an error, and the error
        // is not the size limit. Only 3 of the 10 promised bytes came, so a result with a value
        // would pass off a cut body as a whole one.
        ASSERT_TRUE(probe->body);
        ASSERT_FALSE(*probe->body);
        EXPECT_FALSE(probe->body->error().too_long);
        EXPECT_FALSE(probe->body->error().text.empty());
    }
    // Still down, so stop() came back while the handler was blocked. Releasing it afterwards and
    // waiting for the second flag lets it finish before the test ends.
    EXPECT_FALSE(probe->waited_out.is_up());
    probe->release.raise();
    EXPECT_TRUE(probe->waited_out.wait());
}

// Lowers the descriptor limit to just above what is open and takes every free descriptor
// below it, for as long as it lives.
class DescriptorSqueeze {
public:
    DescriptorSqueeze() {
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        rlimit low = old_;
        // The limit is one above the highest number allowed. If 12 is the highest in use, the
        // limit becomes 14 and 13 can still be opened, so there is at least one descriptor for
        // take_all() to take.
        low.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        take_all();
    }
    ~DescriptorSqueeze() {
        // Gives the descriptors back first and then the old limit, which is restored only if it
        // was lowered in the first place.
        for (int fd : taken_) ::close(fd);
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    bool ok() const { return ok_ && !taken_.empty(); }
    // Takes whatever came free since (another thread may close descriptors meanwhile).
    void take_all() {
        // Opens until the system refuses. Each success takes the lowest free number, so gaps among
        // the open descriptors are filled as well.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    // Frees exactly one descriptor for the caller. At least one must be held, which ok() confirms
    // right after construction.
    void give_one() {
        ::close(taken_.back());
        taken_.pop_back();
    }

private:
    rlimit old_{};
    bool ok_ = false;
    std::vector<int> taken_;
};

TEST(ServerAccept, RunningOutOfDescriptorsIsLoggedAndAcceptingResumes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks open a pipe, which fails with no descriptor left";
#endif
    tarvenix::testing::LogCapture capture;
    auto server = start(routes, {.io_threads = 1});
    ASSERT_TRUE(server);
    const std::string logged_text = "accept error: Too many open files (os error 24)";
    // Outlives the squeeze, because the connection that could not be accepted at first is the one
    // that must be answered in the end.
    std::optional<RawConnection> conn;
    bool logged = false;
    // A descriptor another test left to close may come free and let the accept through: then
    // the squeeze is tried again.
    for (int attempt = 0; attempt < 3 && !logged; ++attempt) {
        DescriptorSqueeze squeeze;
        ASSERT_TRUE(squeeze.ok());
        // The one free descriptor goes to the client's socket. The system completes the connection
        // on its own, but the server needs another descriptor to accept it, and there is none.
        squeeze.give_one();  // for the client
        conn.emplace(server->port());
        for (auto until = std::chrono::steady_clock::now() + 3s; !logged && std::chrono::steady_clock::now() < until;) {
            // Repeated on every turn, since a descriptor freed in the meantime would let the
            // accept succeed and the expected error would not be logged.
            squeeze.take_all();
            logged = capture.contains(spdlog::level::err, logged_text);
            if (!logged) std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(logged) << capture.text();

    // By now the squeeze has been undone at the end of its block. The server has to pick up the
    // waiting connection without a new one arriving to prompt it.
    conn->send(kFollowUp);
    auto answer = conn->read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kFollowUpAnswer);
}

// The highest descriptor number open in this process.
int highest_descriptor() {
    // The listing itself has a descriptor open while it runs, so the result may be higher than
    // what stays open. Callers use it as an upper bound, where that does no harm.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

// 127.0.0.2 and up stand for machines on the LAN, each keeping a few connections alive, fewer
// than any bound per peer: together they hold more connections than the server has
// descriptors. The machine itself is still served, every time it asks. Both sides of the
// LAN's connections live in child processes, so that only the server's count here.
TEST(ServerAccept, TheMachineItselfIsServedWhileOtherPeersHoldTheOtherDescriptors) {
    auto bound = Server::bind({}, routes);
    ASSERT_TRUE(bound) << bound.error().message();
    const std::uint16_t port = (*bound)->port();
    // Two one-way signals between the children: `flooded` tells the second that the connections
    // are open, `finished` tells the first that it may let them go.
    int flooded[2], finished[2];
    ASSERT_EQ(::pipe(flooded), 0);
    ASSERT_EQ(::pipe(finished), 0);
    // Room for 160 connections beyond what is open now; the LAN opens 100 more than that.
    const int room = highest_descriptor() + 1 + 160;
    const int flood = room + 100;
    constexpr int kPerPeer = 10, kTries = 16;
    // Keeps the last part of the address within 255. Connection i comes from 2 + i / 10, so the
    // largest flood allowed here stays at 252 or below, while a flood of 270 ends at 127.0.0.28.
    ASSERT_LE(flood / kPerPeer, 250);
    // Waits up to a minute for the descriptor to become ready and leaves the byte unread, since
    // its arrival is the whole message.
    auto wait_byte = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 60'000) == 1;
    };
    auto send_byte = [](int fd) {
        char byte = 1;
        return ::write(fd, &byte, 1) == 1;
    };
    tarvenix::testing::ChildProcesses clients(2, [&](int which) {
        if (which == 0) {
            std::vector<std::unique_ptr<RawConnection>> held;
            try {
                for (int i = 0; i < flood; ++i) {
                    auto source = fmt::format("127.0.0.{}", 2 + i / kPerPeer);
                    held.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", source));
                    (void)held.back()->try_send(kFollowUp);  // the server may close it at once
                }
            } catch (const std::exception&) {
                return false;
            }
            // Held until the machine itself is done.
            return send_byte(flooded[1]) && wait_byte(finished[0]);
        }
        // Starting before the flood is complete would prove little, as the server would still have
        // descriptors to spare.
        if (!wait_byte(flooded[0])) return false;
        bool served = true;
        for (int i = 0; i < kTries && served; ++i) {
            try {
                RawConnection conn(port);
                conn.send(kFollowUp);
                // Patient: under a sanitizer the server may take seconds to get through the flood.
                auto answer = conn.read_response(30s);
                served = answer && answer->body == kFollowUpAnswer;
            } catch (const std::exception&) {
                served = false;
            }
        }
        // The signal is sent before `served` is looked at, so the first child is released even
        // when a try has failed.
        return send_byte(finished[1]) && served;
    });
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Lowers the soft limit and leaves the hard one alone, which is what allows the old value to
    // be set again afterwards.
    low.rlim_cur = static_cast<rlim_t>(room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        // The server lives inside this block, so it has stopped and closed its connections before
        // the limit is raised again.
        RunningServer server(std::move(*bound));
        clients.start();
        EXPECT_TRUE(clients.wait());
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : {flooded[0], flooded[1], finished[0], finished[1]}) ::close(fd);
}

TEST(ServerPeer, ADualStackListenerShowsIpv4PeersAsIpv4) {
    auto bound = Server::bind({.host = "::"}, routes);
    if (!bound) GTEST_SKIP() << "no IPv6 here: " << bound.error().message();
    RunningServer server(std::move(*bound));
    struct Case {
        std::string host, peer;
    };
    for (const auto& [host, peer] : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}}) {
        SCOPED_TRACE(host);
        RawConnection conn(server.port(), host);
        conn.send(kFollowUp);
        auto answer = conn.read_response(kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "GET /echo [] 11 " + peer + " upgradable");
    }
}

// ---- WebSocket ------------------------------------------------------------------------

struct WsRun {
    // The other fields have no lock. The handler and its task write them, and the test reads them
    // only after waiting for `done`, which is raised last.
    Flag started, done;
    std::string peer;
    std::vector<bool> sent;
    // These three start out as the opposite of what the test expects, so a task that skipped a
    // step could not pass by accident.
    bool saw_close = false;
    bool closed_after = false;
    bool late_send = true;
};

// The handler itself sends nothing over the socket: it returns an answer whose `upgrade` task
// sends the frames, blocks until the client leaves, and then tries one more send, which must fail.
// Both closures hold `run`, so it lives as long as they do.
Handler upgrading(std::shared_ptr<WsRun> run, int frames) {
    return [run, frames](Request& r) {
        run->peer = r.peer;
        Response answer;
        answer.status = 101;
        answer.upgrade = [run, frames](std::shared_ptr<WebSocket> ws) {
            run->started.raise();
            for (int i = 0; i < frames; ++i) run->sent.push_back(ws->send_text("frame " + std::to_string(i)));
            run->saw_close = ws->wait_closed(kWait);
            run->closed_after = ws->closed();
            run->late_send = ws->send_text("late");
            run->done.raise();
        };
        return answer;
    };
}

TEST(ServerWebSocket, FramesArriveInOrderAndTheTaskSeesTheClientLeave) {
    enum class Leave { CloseFrame, DropConnection };
    // A client may say goodbye with a close frame or simply vanish. The task must notice both in
    // the same way.
    for (Leave leave : {Leave::CloseFrame, Leave::DropConnection}) {
        SCOPED_TRACE(leave == Leave::CloseFrame ? "close frame" : "dropped connection");
        auto run = std::make_shared<WsRun>();
        auto server = start(upgrading(run, 50));
        ASSERT_TRUE(server);
        // The client offers a subprotocol. The server selects none, so its answer must not name
        // one, as checked below.
        auto client = std::make_unique<WsClient>(server->port(), "/ws", "Sec-WebSocket-Protocol: chat\r\n");
        auto handshake = client->read_handshake(kWait);
        ASSERT_TRUE(handshake);
        EXPECT_EQ(handshake->status, 101);
        EXPECT_EQ(handshake->header("Sec-WebSocket-Accept"), WsClient::kAccept);
        EXPECT_EQ(handshake->header("Sec-WebSocket-Protocol"), std::nullopt);

        for (int i = 0; i < 50; ++i) {
            auto frame = client->read_frame(kWait);
            ASSERT_TRUE(frame) << i;
            // Opcodes from the WebSocket standard: 1 is text, 8 is close and 10 is pong.
            EXPECT_EQ(frame->opcode, 1);
            EXPECT_EQ(frame->payload, "frame " + std::to_string(i));
        }
        // Text from the client is ignored; a ping is answered by the server's read loop.
        client->send_text("ignored");
        client->send_ping("are you there");
        auto pong = client->read_frame(kWait);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 10);
        EXPECT_EQ(pong->payload, "are you there");

        if (leave == Leave::CloseFrame) {
            client->send_close(1000);
            auto reply = client->read_frame(kWait);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->opcode, 8);
            EXPECT_TRUE(client->connection().closed_within(kWait));
        } else {
            client.reset();
        }
        // Waiting comes before the fields of `run` are read, since the task may still be writing
        // them until then.
        ASSERT_TRUE(run->done.wait());
        EXPECT_EQ(run->peer, "127.0.0.1");
        EXPECT_EQ(run->sent, std::vector<bool>(50, true));
        EXPECT_TRUE(run->saw_close);
        EXPECT_TRUE(run->closed_after);
        EXPECT_FALSE(run->late_send);
    }
}

TEST(ServerWebSocket, ALargeTextGoesAsOneFrame) {
    // Beyond 65,535 bytes, the most that a 16-bit frame length can express, so the header must use
    // the 64-bit form.
    const std::string big(300'000, 'x');
    auto sent = std::make_shared<Flag>();
    auto server = start([&big, sent](Request&) {
        Response answer;
        answer.upgrade = [&big, sent](std::shared_ptr<WebSocket> ws) {
            ws->send_text(big);
            sent->raise();
            ws->wait_closed(kWait);
        };
        return answer;
    });
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    auto frame = client.read_frame(kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_EQ(frame->payload.size(), big.size());
    EXPECT_TRUE(sent->wait());
    client.send_close(1000);
}

// The sender never waits for the client: while one frame cannot be written, what it queues
// behind it keeps only the newest frames within the socket's bound.
TEST(ServerWebSocket, AClientThatDoesNotReadLosesItsOldestFramesAndHoldsUpNoSender) {
    // More than the socket buffers of a client that reads nothing can hold.
    const std::string first(8 * 1024 * 1024, 'x');
    constexpr int kFrames = 200;
    auto sent = std::make_shared<Flag>();
    auto all_true = std::make_shared<std::atomic<bool>>(true);
    auto server = start([&first, sent, all_true](Request&) {
        Response answer;
        answer.upgrade = [&first, sent, all_true](std::shared_ptr<WebSocket> ws) {
            bool ok = ws->send_text(first);
            // The send stands before `&& ok`, so it is carried out even after an earlier one has
            // failed, and `ok` ends up true only if none did.
            for (int i = 1; i <= kFrames; ++i) ok = ws->send_text("frame " + std::to_string(i)) && ok;
            *all_true = ok;
            sent->raise();
        };
        return answer;
    });
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    // The client has not read a single frame at this point, so the flag can be up only if the
    // sender queued everything without waiting for it.
    ASSERT_TRUE(sent->wait());
    EXPECT_TRUE(*all_true);
    auto frame = client.read_frame(kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), first.size());
    // The first frame was already being written and is not dropped; behind it the newest ones
    // remain. With a bound of 150, say, the loop would start at 201 - 150 = 51 and read frames 51
    // to 200.
    for (int i = kFrames + 1 - static_cast<int>(kWebSocketQueueFrames); i <= kFrames; ++i) {
        frame = client.read_frame(kWait);
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->payload, "frame " + std::to_string(i));
    }
    client.send_close(1000);
}

// What a handler that upgrades keeps of its socket, for the test to use.
struct KeptSocket {
    // `ws` has no lock: it is stored before `got` is raised, and the test touches it only after
    // waiting for `got`.
    Flag got, closed;
    std::shared_ptr<WebSocket> ws;
};

// Upgrades every request and hands the socket to `kept`, once `setup` has been done on it.
Handler keeping(std::shared_ptr<KeptSocket> kept, std::function<void(WebSocket&)> setup = {}) {
    return [kept, setup](Request&) {
        Response answer;
        answer.upgrade = [kept, setup](std::shared_ptr<WebSocket> ws) {
            // Comes before the socket is handed over, so that a callback or a lower bound is in
            // place before the test can send anything.
            if (setup) setup(*ws);
            kept->ws = std::move(ws);
            kept->got.raise();
        };
        return answer;
    };
}

// Whoever keeps the socket learns of its close without a thread waiting for it, and a socket
// told to keep fewer frames keeps that many.
TEST(ServerWebSocket, TheCloseIsReportedAndTheQueueBoundCanBeLowered) {
    auto kept = std::make_shared<KeptSocket>();
    auto server = start(keeping(kept, [kept](WebSocket& ws) {
        ws.on_closed([kept] { kept->closed.raise(); });
        ws.limit_queue(2);
    }));
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    ASSERT_TRUE(kept->got.wait());
    // The large frame keeps the writer busy while the five small ones queue up. With room for two,
    // frames 1 to 3 are pushed out and 4 and 5 remain. The sends still return true: being dropped
    // later is not a failure to send.
    EXPECT_TRUE(kept->ws->send_text(std::string(8 * 1024 * 1024, 'x')));
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(kept->ws->send_text("frame " + std::to_string(i)));
    // The empty text stands for the large frame, which has to arrive first but is not compared.
    for (std::string_view want : {"", "frame 4", "frame 5"}) {
        auto frame = client.read_frame(kWait);
        ASSERT_TRUE(frame);
        if (!want.empty()) {
            EXPECT_EQ(frame->payload, want);
        }
    }
    EXPECT_FALSE(kept->closed.is_up());
    client.send_close(1000);
    EXPECT_TRUE(kept->closed.wait());
    EXPECT_TRUE(kept->ws->closed());
    EXPECT_FALSE(kept->ws->send_text("late"));
    bool called = false;
    kept->ws->on_closed([&] { called = true; });  // already closed: at once
    EXPECT_TRUE(called);
    kept->ws.reset();  // the handler, and so the server, holds `kept`
}

// Frames sent from several threads at once, while a large one is being written, all come,
// each thread's in the order it sent them: they join the writer's round as they come.
TEST(ServerWebSocket, FramesSentWhileOneIsWrittenAllArriveInEachSendersOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;  // within the frame bound, so none is dropped
    auto kept = std::make_shared<KeptSocket>();
    auto server = start(keeping(kept));
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    ASSERT_TRUE(kept->got.wait());
    const std::string large(4 * 1024 * 1024, 'x');
    // Sent first, so that the small frames are queued while this one is still on its way out,
    // which is the overlap the test is after.
    EXPECT_TRUE(kept->ws->send_text(large));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([ws = kept->ws, t] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ws->send_text(std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    for (auto& t : senders) t.join();
    auto first = client.read_frame(kWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), large.size());
    // next[t] is the number expected from thread t. On "2:7" the test checks that next[2] is 7 and
    // moves it to 8, so threads may interleave freely while a gap or a swap within one thread is
    // caught.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto frame = client.read_frame(kWait);
        ASSERT_TRUE(frame) << n;
        auto colon = frame->payload.find(':');
        ASSERT_NE(colon, std::string::npos) << frame->payload;
        int t = std::stoi(frame->payload.substr(0, colon));
        // Checked before `t` is used as an index, since it comes from the received text.
        ASSERT_TRUE(t >= 0 && t < kThreads) << frame->payload;
        EXPECT_EQ(frame->payload, std::to_string(t) + ":" + std::to_string(next[t])) << n;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
    client.send_close(1000);
    kept->ws.reset();
}

// A client that stops reading cannot make its socket hold more than the bound: once what waits
// for it passes the bound, the socket is closed, and whoever sends learns so.
TEST(ServerWebSocket, AClientThatStopsReadingIsClosedOnceItsSocketHoldsTooMuch) {
    auto kept = std::make_shared<KeptSocket>();
    auto server = start(keeping(kept, [kept](WebSocket& ws) { ws.on_closed([kept] { kept->closed.raise(); }); }));
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    ASSERT_TRUE(kept->got.wait());
    // Far more than the bound and the socket buffers together, in fewer frames than the queue's.
    const std::string frame(1024 * 1024, 'x');
    // The results are not looked at, because the socket closes somewhere along these 64 MiB and
    // sends begin to fail from there. Exactly where depends on how much the socket buffers take.
    for (int i = 0; i < 64; ++i) kept->ws->send_text(frame);
    // The client neither reads nor leaves here, so the close can only have come from the server's
    // side.
    EXPECT_TRUE(kept->closed.wait());
    EXPECT_FALSE(kept->ws->send_text("late"));
    EXPECT_TRUE(client.connection().closed_within(kWait));
    kept->ws.reset();
}

TEST(ServerWebSocket, AFailedHandshakeStartsNoTask) {
    auto run = std::make_shared<WsRun>();
    auto server = start(upgrading(run, 1));
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    // The request asks for an upgrade but has no Sec-WebSocket-Key, without which the server
    // cannot work out its accept value.
    conn.send(
        "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
        "13\r\n\r\n");
    auto answer = conn.read_response(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(conn.closed_within(kWait));
    // Stopping first makes the check below meaningful, as no task could still be about to start.
    server->stop();
    EXPECT_FALSE(run->started.is_up());
}

TEST(ServerWebSocket, TheSocketOutlivesItsServer) {
    auto kept = std::make_shared<KeptSocket>();
    auto server = start(keeping(kept));
    ASSERT_TRUE(server);
    WsClient client(server->port(), "/ws");
    ASSERT_TRUE(client.read_handshake(kWait));
    ASSERT_TRUE(kept->got.wait());
    EXPECT_TRUE(kept->ws->send_text("before"));
    auto frame = client.read_frame(kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "before");

    // Destroys the server while the test still holds the socket. The calls that follow must work
    // on what is left: they report the socket as closed and refuse to send, without reaching into
    // the server.
    server.reset();
    EXPECT_TRUE(client.connection().closed_within(kWait));
    EXPECT_TRUE(kept->ws->wait_closed(kWait));
    EXPECT_TRUE(kept->ws->closed());
    EXPECT_FALSE(kept->ws->send_text("after"));
    kept->ws.reset();  // the last hold on what the server left behind
}

}  // namespace
}  // namespace tarvenix::web
