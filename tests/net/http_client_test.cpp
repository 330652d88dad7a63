/*
 * Drives HttpClient against small servers on the loopback and checks both the bytes sent and the
 * result or error returned. Most tests script a FakeHttpServer with replies, send or stream a
 * request, and compare the recorded request; OneRequestServer and FakeProxy serve where raw header
 * bytes or the use of a proxy matter. Time limits are tested with delays in the replies, and
 * connection reuse by counting connections on the server's side or open descriptors. The proxy
 * settings of the process and the environment are shared by all tests in the binary, so a test
 * that sets them clears them again before an assertion can end it early. The final test checks the
 * text helpers for addresses, encodings and charsets through one table.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.h"
#include "fakes/one_request_server.h"
#include "net/proxy.h"

namespace tarvenix::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

// Binds to the loopback with port 0, so the kernel picks a free port, which getsockname then
// reports through *port. The socket is only bound: FakeProxy calls ::listen itself, closed_port
// does not. The caller owns the descriptor.
int listen_socket(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Lets a test change one or two options inside an expression; the others keep their defaults.
ClientOptions with(const std::function<void(ClientOptions&)>& set) {
    ClientOptions o;
    set(o);
    return o;
}

// For methods the Request factories used here do not cover, such as PUT, DELETE and PATCH. It sets
// no Content-Type.
Request request(std::string method, std::string url, std::string body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    // The kernel hands out a free port and the socket is closed without ever listening, so a
    // connection to it is refused at once instead of running into a timeout.
    int port = 0;
    ::close(listen_socket(&port));
    return port;
}

// A one-connection HTTP proxy stand-in: records the request line it gets and answers "proxied".
class FakeProxy {
public:
    // The thread starts in the constructor body, after the members declared below thread_ have
    // their initial values. Started from a member initializer, it could touch request_line_ or
    // used_ before they exist.
    FakeProxy() {
        fd_ = listen_socket(&port_);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            // Waits in steps of 20 ms so that stop_ is noticed soon. A plain blocking accept would
            // make finish() hang for a proxy that nobody contacts, which is what several tests
            // expect.
            while (!stop_ && ::poll(&p, 1, 20) == 0) {}
            if (stop_) return;
            int c = ::accept(fd_, nullptr, nullptr);
            std::string got;
            char buf[4096];
            // Reads up to the blank line that ends the headers, however the bytes are split over
            // reads; a body is not waited for. If the peer closes early, the loop ends with what
            // it has.
            while (got.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            // Without a CRLF find() returns npos and the whole text is kept.
            request_line_ = got.substr(0, got.find("\r\n"));
            // Content-Length 7 matches "proxied". The connection is announced as closing because
            // this proxy serves no second request.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
            // A plain bool is enough: used() and request_line() read the results only after
            // finish() has joined the thread.
            used_ = true;
        });
    }
    // The thread has to be joined before the descriptor is closed, as it may still be polling it.
    ~FakeProxy() {
        finish();
        ::close(fd_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Call after the request: a proxy that was used has answered by then.
    std::string request_line() {
        // Joining first makes the recorded line complete and orders the write in the thread before
        // this read.
        finish();
        return request_line_;
    }
    // Asking also ends the proxy: after this call it accepts no connection, so ask only when the
    // request is over.
    bool used() {
        finish();
        return used_;
    }

private:
    // May run several times, from the accessors and then the destructor; joinable() is false after
    // the first join, so later calls do nothing.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the test thread sets it while the proxy thread polls it, with no join in
    // between.
    std::atomic<bool> stop_{false};
    std::string request_line_;
    bool used_ = false;
};

TEST(HttpClient, SendsMethodsHeadersAndBodies) {
    FakeHttpServer server;
    Reply reply = Reply::json(R"({"ok":true})", 201);
    reply.headers = {{"X-Answer", "42"}};
    // The server answers every path and method with the same reply, so the differences in the
    // table lie only in what was sent.
    server.otherwise([&](const testing::RecordedRequest&) { return reply; });
    HttpClient client;

    struct Case {
        Request request;
        std::string method;
        std::string body;
        std::string content_type;
    };
    // A vector and not an initializer_list, whose elements are const: each request still gets a
    // header added below. In the form case the space becomes "+", "&" becomes %26, and ü becomes
    // %C3%BC, its two UTF-8 bytes.
    for (auto& c : std::vector<Case>{
             {Request::get(server.base_url() + "/a?x=1"), "GET", "", ""},
             {Request::post_json(server.base_url() + "/a", R"({"q":1})"), "POST", R"({"q":1})", "application/json"},
             {Request::post_form(server.base_url() + "/a", {{"chat id", "5&6"}, {"text", "a+b=ü"}}), "POST",
              "chat+id=5%266&text=a%2Bb%3D%C3%BC", "application/x-www-form-urlencoded"},
             {request("PUT", server.base_url() + "/a", "raw"), "PUT", "raw", ""},
             {request("DELETE", server.base_url() + "/a", ""), "DELETE", "", ""},
             {request("PATCH", server.base_url() + "/a", "p"), "PATCH", "p", ""},
         }) {
        c.request.header("X-Custom", "v 1");
        auto res = client.send(c.request);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->body, R"({"ok":true})");
        EXPECT_EQ(res->header("x-answer"), "42");
        EXPECT_EQ(res->content_type(), "application/json");

        auto got = server.last_request();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body) << c.method;
        EXPECT_EQ(got.header("x-custom"), "v 1");
        // libcurl can add "Expect: 100-continue" to a request with a body by itself, which costs a
        // wait at servers that do not answer it; the client must keep it out.
        EXPECT_EQ(got.header("expect"), std::nullopt);
        // An empty content_type in the table means that the header is not checked.
        if (!c.content_type.empty()) {
            EXPECT_EQ(got.header("content-type"), c.content_type);
        }
    }
    EXPECT_EQ(server.requests().front().query, "x=1");
}

TEST(HttpClient, RefusesUnusableRequestsWithoutSendingOrShowingSecrets) {
    FakeHttpServer server;
    HttpClient client;
    struct Case {
        Request request;
        // For addresses this is the form in brackets, cut before the query; for headers it is the
        // name alone, since the value may be the secret. "SECRET" must not appear in any of the
        // messages.
        std::string shown;  // what the error text must name
    };
    for (auto& c : std::vector<Case>{
             {Request::get("/chat/completions"), "(/chat/completions)"},
             {Request::get(""), "()"},
             {Request::get("ftp://127.0.0.1/file?key=SECRET"), "(ftp://127.0.0.1/file)"},
             {Request::get("file:///etc/passwd"), "(file:///etc/passwd)"},
             {Request::get("http://127.0.0.1:1/a b?key=SECRET"), "(http://127.0.0.1:1/a b)"},
             {Request::get(server.base_url() + "/x").header("x-api-key", "SECRET\r\nX-Evil: 1"), "x-api-key"},
             {Request::get(server.base_url() + "/x").header("Bad Name", "v"), "Bad Name"},
             // After an address that passed, one that does not is still refused.
             {Request::get("ftp://127.0.0.1/x"), "(ftp://127.0.0.1/x)"},
         }) {
        // One client runs through the whole table, which lets the last row show that an earlier
        // accepted address does not open the way for a refused one.
        auto res = client.send(c.request);
        ASSERT_FALSE(res) << c.request.url;
        EXPECT_EQ(res.error().kind, HttpError::Kind::InvalidRequest) << res.error().message;
        EXPECT_NE(res.error().message.find(c.shown), std::string::npos) << res.error().message;
        EXPECT_EQ(res.error().message.find("SECRET"), std::string::npos) << res.error().message;
    }
    // The two header rows aim at the live server, so a count of zero shows that they were refused
    // before anything went out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ConnectionFailureNamesTheAddressWithoutQueryOrUser) {
    HttpClient client;
    auto base = "127.0.0.1:" + std::to_string(closed_port());
    // The secret sits in the user part, the query and the fragment at once. The message has to
    // keep scheme, host, port and path, which are needed to find the fault, and lose the other
    // three.
    auto res =
        client.send(Request::post_json("http://user:SECRET@" + base + "/v1/x:generateContent?key=SECRET#SECRET", "{}"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Connect);
    EXPECT_NE(res.error().message.find("(http://" + base + "/v1/x:generateContent)"), std::string::npos)
        << res.error().message;
    EXPECT_EQ(res.error().message.find("SECRET"), std::string::npos) << res.error().message;
    EXPECT_EQ(res.error().message.find("user"), std::string::npos) << res.error().message;
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    FakeHttpServer server;
    Reply moved = Reply::text("moved", 302);
    // A relative Location, so following it also requires resolving it against the address of the
    // first request.
    moved.headers = {{"Location", "/there"}};
    server.on("GET", "/here", moved);
    server.on("GET", "/there", Reply::text("arrived"));

    auto direct = HttpClient().send(Request::get(server.base_url() + "/here"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->status, 302);
    EXPECT_EQ(direct->body, "moved");

    auto followed = HttpClient(with([](ClientOptions& o) {
                        o.follow_redirects = true;
                    })).send(Request::get(server.base_url() + "/here"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    // Only the last response's headers may be kept: the Location of the 302 must not survive into
    // the final 200.
    EXPECT_EQ(followed->header("location"), std::nullopt);
}

TEST(HttpClient, SendsAHeaderWhoseValueIsEmptyOrBlank) {
    testing::OneRequestServer server;
    auto get = Request::get(server.url("/h"));
    // libcurl takes "Name:" with nothing after it as an order to leave the header out, so the
    // client has to hand over empty and blank values in another form. header() changes the request
    // in place and returns it, hence the chain.
    get.header("X-Empty", "").header("X-Blanks", "   ").header("X-Tab", "\t").header("X-Padded", " v ");
    auto res = HttpClient().send(get);
    ASSERT_TRUE(res) << res.error().message;
    // HTTP reads a field value without its surrounding blanks: a blank one goes as empty.
    auto seen = server.received();
    // Each line starts with the CRLF of the line before, so a name can match only at the start of
    // a header. " v " arrives with two blanks in front: one after the colon and its own.
    for (const char* line : {"\r\nX-Empty:\r\n", "\r\nX-Blanks:\r\n", "\r\nX-Tab:\r\n", "\r\nX-Padded:  v \r\n"}) {
        EXPECT_NE(seen.find(line), std::string::npos) << line << " in " << seen;
    }
}

TEST(HttpClient, IgnoresProxyEnvironmentAndUsesTheGivenProxy) {
    FakeHttpServer server;
    server.on("GET", "/x", Reply::text("direct"));
    {
        // Set where libcurl would look: the process environment, which the program never writes.
        FakeProxy env_proxy;
        // Both spellings and the catch-all names are set, since which of them libcurl honours
        // depends on the scheme.
        for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
            ::setenv(name, env_proxy.address().c_str(), 1);
        }
        ::setenv("NO_PROXY", "", 1);
        // The result is kept and the variables are cleared before the first ASSERT; a failing one
        // returns at once and would leave them set for later tests.
        auto res = HttpClient().send(Request::get(server.base_url() + "/x"));
        for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "direct");
        EXPECT_FALSE(env_proxy.used());
    }
    {
        FakeProxy proxy;
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        // NO_PROXY names exactly this host, yet the proxy given in the options must still be used:
        // the environment may neither add a proxy nor take one away.
        auto res = HttpClient(with([&](ClientOptions& o) {
                       o.proxy = proxy.address();
                   })).send(Request::get(server.base_url() + "/x"));
        ::unsetenv("NO_PROXY");
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "proxied");
        // To a proxy the request line carries the full address, where a direct request would carry
        // only "/x"; this shows that the request was made for a proxy.
        EXPECT_EQ(proxy.request_line(), "GET " + server.base_url() + "/x HTTP/1.1");
    }
    {
        FakeProxy bypassed;
        // The same host through the client's own no_proxy: set there, the bypass does take effect.
        auto res = HttpClient(with([&](ClientOptions& o) {
                       o.proxy = bypassed.address();
                       o.no_proxy = "127.0.0.1";
                   })).send(Request::get(server.base_url() + "/x"));
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "direct");
        EXPECT_FALSE(bypassed.used());
    }
}

TEST(HttpClient, WithoutAProxyOfItsOwnUsesTheProcessProxyOfTheScheme) {
    // A name under .test: through a proxy curl never resolves it, so nothing leaves the machine.
    const std::string outside = "http://tarvenix.test/x";
    {
        FakeProxy proxy;
        // Process-wide state: it is set for this one request and cleared before the assertions.
        set_process_http_proxy(proxy.address());
        auto res = HttpClient().send(Request::get(outside));
        set_process_http_proxy("");
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "proxied");
        EXPECT_EQ(proxy.request_line(), "GET " + outside + " HTTP/1.1");
    }
    {
        FakeProxy https_only, http_one, own;
        set_process_https_proxy(https_only.address());
        set_process_http_proxy(http_one.address());
        auto by_scheme = HttpClient().send(Request::get(outside));
        auto res = HttpClient(with([&](ClientOptions& o) { o.proxy = own.address(); })).send(Request::get(outside));
        set_process_http_proxy("");
        set_process_https_proxy("");
        ASSERT_TRUE(by_scheme) << by_scheme.error().message;
        EXPECT_TRUE(http_one.used());
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_TRUE(own.used());
        EXPECT_FALSE(https_only.used());
    }
}

TEST(HttpClient, LoopbackHostsNeverUseTheProcessProxy) {
    // The program's posts to its own /api/chat carry the web password, a local model server's
    // requests the model's key: neither may reach a proxy an agent configured.
    FakeHttpServer server;
    server.on("POST", "/api/chat", Reply::text("direct"));
    FakeProxy proxy;
    set_process_http_proxy(proxy.address());
    set_process_https_proxy(proxy.address());
    // Results are collected first and checked after both settings are cleared, so that a failure
    // cannot leave the proxy in place for other tests.
    std::vector<HttpResult<Response>> results;
    // The same server under its numeric address and under "localhost", as the exemption must hold
    // for both spellings.
    for (const std::string& base : {server.base_url(), "http://localhost:" + std::to_string(server.port())}) {
        // The proxy stand-in answers one request: a bound keeps a second from waiting for ever.
        auto post = Request::post_json(base + "/api/chat", "{}").header("Authorization", "Basic dGFydmVuaXg6cHc=");
        post.total_timeout = 5s;
        results.push_back(HttpClient().send(post));
    }
    set_process_http_proxy("");
    set_process_https_proxy("");
    for (const auto& res : results) {
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "direct");
    }
    EXPECT_FALSE(proxy.used());

    // Different ports for the two schemes let the result show which setting was taken. Nothing is
    // contacted from here on; process_proxy_for only returns the address.
    set_process_http_proxy("http://127.0.0.1:9");
    set_process_https_proxy("http://127.0.0.1:10");
    struct Case {
        std::string url;
        std::string want;
    };
    for (const auto& [url, want] : std::vector<Case>{
             {"http://127.0.0.1:1627/api/chat", ""},
             {"http://127.8.9.10/", ""},
             {"http://127.1/", ""},
             {"https://127.0.0.1/", ""},
             {"http://LOCALHOST:11434/api/chat", ""},
             {"http://localhost./", ""},
             {"http://models.localhost/", ""},
             {"http://[::1]:8080/", ""},
             {"http://[::ffff:127.0.0.1]/", ""},
             {"http://128.0.0.1/", "http://127.0.0.1:9"},
             {"http://127.0.0.1.example/", "http://127.0.0.1:9"},
             {"http://localhost.example/", "http://127.0.0.1:9"},
             {"http://[::2]/", "http://127.0.0.1:9"},
             {"https://api.example/", "http://127.0.0.1:10"},
         }) {
        EXPECT_EQ(process_proxy_for(url), want) << url;
    }
    set_process_http_proxy("");
    set_process_https_proxy("");
}

TEST(HttpClient, TimesOutWholeRequestsAndIdleStreams) {
    FakeHttpServer server;
    Reply slow = Reply::text("late");
    // The answer comes after 1 s, the limit is 300 ms, and the bound of 900 ms below lies between
    // them, so the call must have ended by the limit and not by the answer.
    slow.delay = 1s;
    server.on("GET", "/slow", slow);
    Reply trickle = Reply::sse({"a", "b"});
    // Generous: under a sanitizer on a busy machine the first piece itself can take seconds.
    trickle.piece_delay = 5s;
    server.on("GET", "/trickle", trickle);

    auto start = Clock::now();
    auto whole = HttpClient(with([](ClientOptions& o) {
                     o.total_timeout = 300ms;
                 })).send(Request::get(server.base_url() + "/slow"));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, HttpError::Kind::Timeout);
    EXPECT_LT(Clock::now() - start, 900ms);

    std::string got;
    StreamCallbacks cb;
    cb.on_data = [&](std::string_view d) {
        got += d;
        return true;
    };
    start = Clock::now();
    // No total limit is set, so only the silence between pieces can end this stream. "a" arrives,
    // then 2.5 s pass without data while "b" is due after 5 s; the bound of 4.9 s rules out that
    // "b" was awaited.
    auto idle = HttpClient(with([](ClientOptions& o) {
                    o.idle_timeout = 2500ms;
                })).stream(Request::get(server.base_url() + "/trickle"), cb);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind, HttpError::Kind::Timeout);
    // What came before the timeout has already been handed to the callback, although the call as a
    // whole fails.
    EXPECT_EQ(got, "data: a\n\n");
    EXPECT_LT(Clock::now() - start, 4900ms);

    // A per-request value replaces the client's.
    auto patient = HttpClient(with([](ClientOptions& o) { o.total_timeout = 300ms; }));
    auto req = Request::get(server.base_url() + "/slow");
    // The answer takes 1 s: over the client's 300 ms, under the request's 5 s. Only the request's
    // own value can let it through.
    req.total_timeout = 5s;
    auto late = patient.send(req);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(late->body, "late");
}

TEST(HttpClient, StreamsHeadThenPiecesAndStopsWhenACallbackSaysSo) {
    FakeHttpServer server;
    Reply events = Reply::sse({"1", "2", "3"});
    // The gap keeps the events apart; without one, several could arrive in a single read and reach
    // on_data as one piece.
    events.piece_delay = 100ms;
    server.on("GET", "/events", events);
    Reply held = Reply::sse({"x"});
    // Sends one event and then leaves the connection open without data, so the stream ends only if
    // the client stops it.
    held.keep_open = true;
    server.on("GET", "/held", held);
    HttpClient client;

    std::vector<std::string> seen;
    StreamCallbacks cb;
    cb.on_head = [&](const Response& head) {
        seen.push_back("head " + std::to_string(head.status) + " " + media_type(head.content_type()));
        return true;
    };
    cb.on_data = [&](std::string_view d) {
        seen.emplace_back(d);
        // The head is already in seen: after the first piece the size is 2 and the stream goes on,
        // after the second it is 3 and the callback returns false. The third event must not
        // appear.
        return seen.size() < 3;  // stop after the second piece
    };
    auto res = client.stream(Request::get(server.base_url() + "/events"), cb);
    // A stop by the caller after the head counts as success, and the head is still returned.
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(seen, (std::vector<std::string>{"head 200 text/event-stream", "data: 1\n\n", "data: 2\n\n"}));

    // A head the caller refuses: no body is read.
    seen.clear();
    // on_data is still the callback from above and would add to seen, so an empty list shows that
    // no piece was delivered.
    cb.on_head = [&](const Response&) { return false; };
    res = client.stream(Request::get(server.base_url() + "/events"), cb);
    ASSERT_TRUE(res);
    EXPECT_TRUE(seen.empty());

    // Stopping while nothing arrives ends the request within about a second.
    std::atomic<bool> go_on{true};
    StreamCallbacks idle;
    // Returns true on purpose: the data callback does not stop the stream, it only clears the
    // flag, so the end has to come from keep_going being asked while nothing arrives.
    idle.on_data = [&](std::string_view) {
        go_on = false;
        return true;
    };
    idle.keep_going = [&] { return go_on.load(); };
    auto start = Clock::now();
    res = client.stream(Request::get(server.base_url() + "/held"), idle);
    ASSERT_TRUE(res);
    EXPECT_LT(Clock::now() - start, 2500ms);

    // Stopped before any head: an error of its own kind.
    StreamCallbacks never;
    // Refuses from the start, so there is no head to return and the result must be an error,
    // unlike the stops above.
    never.keep_going = [] { return false; };
    res = client.stream(Request::get(server.base_url() + "/held"), never);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Aborted);
}

// A caller that stops with the whole answer in hand lets the rest of the body run to its end,
// so the connection serves the next request; a caller giving up, or a rest past the drain
// bounds, costs the connection as before. Nothing after the stop reaches on_data.
TEST(HttpClient, DrainsTheRestOfABodyItsCallerHasAllOfWithinBounds) {
    struct Case {
        std::string name;
        bool has_all;
        std::vector<std::string> rest;  // sent after the piece the caller stops at
        std::chrono::milliseconds gap;  // between pieces
        size_t connections;             // for the stream and one plain request after it
    };
    // The third case leaves 32 pieces of 16 KiB, 512 KiB in all; the fourth leaves 40 pieces 50 ms
    // apart, about 2 s. Each goes past one bound while staying modest in the other. One connection
    // means that the stream's was used again for the plain request, two that it was given up.
    std::vector<Case> cases{
        {"a short rest", true, {"a\n", "b\n"}, 0ms, 1},
        {"a caller giving up", false, {"a\n", "b\n"}, 0ms, 2},
        {"a rest over the byte bound", true, std::vector<std::string>(32, std::string(16 << 10, 'x')), 0ms, 2},
        {"a rest that trickles past the time bound", true, std::vector<std::string>(40, "t\n"), 50ms, 2},
    };
    for (const auto& c : cases) {
        // A new server and client for each case, so that the connection count starts from zero and
        // no kept connection carries over.
        FakeHttpServer server;
        Reply events = Reply::sse({});
        events.pieces = {"end\n"};
        events.pieces->insert(events.pieces->end(), c.rest.begin(), c.rest.end());
        events.piece_delay = c.gap;
        server.on("GET", "/events", events);
        server.on("GET", "/plain", Reply::text("plain"));
        HttpClient client;

        std::vector<std::string> seen;
        StreamCallbacks cb;
        // Stops at its first call, so seen would grow only if drained bytes were still passed on.
        cb.on_data = [&](std::string_view d) {
            seen.emplace_back(d);
            return false;
        };
        // Left unset for the caller giving up: without has_all the client cannot know that the
        // rest is unwanted but harmless, and it does not drain.
        if (c.has_all) cb.has_all = [] { return true; };
        auto res = client.stream(Request::get(server.base_url() + "/events"), cb);
        ASSERT_TRUE(res) << c.name << ": " << res.error().message;
        EXPECT_EQ(seen, std::vector<std::string>{"end\n"}) << c.name;

        // This request exists to reveal the connection's fate: it reuses the stream's if the body
        // was read to its end and opens a new one otherwise.
        auto plain = client.send(Request::get(server.base_url() + "/plain"));
        ASSERT_TRUE(plain) << c.name << ": " << plain.error().message;
        EXPECT_EQ(plain->body, "plain");
        EXPECT_EQ(server.connection_count(), c.connections) << c.name;
    }
}

TEST(HttpClient, ServesConcurrentCallersFromOneClient) {
    FakeHttpServer server;
    // Echoes the path, which is different for each request, so an answer delivered to the wrong
    // caller counts as a failure and not as a success.
    server.otherwise([](const testing::RecordedRequest& r) { return Reply::text(r.path); });
    HttpClient client;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run. Failures are
        // only counted, and the sum must reach 8 times 10.
        threads.emplace_back([&, i] {
            for (int j = 0; j < 10; ++j) {
                auto path = "/" + std::to_string(i) + "/" + std::to_string(j);
                auto res = client.send(Request::get(server.base_url() + path));
                if (res && res->body == path) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

// A plain answer past the cap fails the call, it is not handed back cut; streams keep their
// own limits and see every byte.
TEST(HttpClient, FailsAPlainAnswerLongerThanTheCap) {
    FakeHttpServer server;
    // The cap is inclusive: 1000 bytes pass and 1001 fail.
    server.on("GET", "/exact", Reply::text(std::string(1000, 'x')));
    server.on("GET", "/over", Reply::text(std::string(1001, 'x')));
    server.on("GET", "/huge", Reply::text(std::string(size_t{4} << 20, 'x')));
    // The pieces hold 4000 bytes of payload. As no length is announced, the excess can be noticed
    // only while the body is being read.
    Reply chunked = Reply::sse(std::vector<std::string>(40, std::string(100, 'x')));  // no Content-Length
    server.on("GET", "/chunked", chunked);
    HttpClient client(with([](ClientOptions& o) { o.max_body = 1000; }));

    struct Case {
        std::string path;
        bool ok;
    };
    // "/exact" comes again at the end to show that the same client still works after three answers
    // were broken off.
    for (const auto& c : std::initializer_list<Case>{
             {"/exact", true}, {"/over", false}, {"/huge", false}, {"/chunked", false}, {"/exact", true}}) {
        auto res = client.send(Request::get(server.base_url() + c.path + "?key=SECRET"));
        if (c.ok) {
            ASSERT_TRUE(res) << c.path << ": " << res.error().message;
            EXPECT_EQ(res->body, std::string(1000, 'x'));
            continue;
        }
        ASSERT_FALSE(res) << c.path << " gave a body of " << res->body.size();
        EXPECT_EQ(res.error().kind, HttpError::Kind::Transfer) << c.path;
        // The full text is compared, so it also proves that "?key=SECRET" was cut from the
        // address.
        EXPECT_EQ(res.error().message, "error sending request for url (" + server.base_url() + c.path +
                                           "): Response body exceeds 1000 bytes");
    }

    // The same client with its cap of 1000 now streams 4 MiB; the bytes are counted instead of
    // stored.
    size_t streamed = 0;
    StreamCallbacks count;
    count.on_data = [&](std::string_view d) {
        streamed += d.size();
        return true;
    };
    auto head = client.stream(Request::get(server.base_url() + "/huge"), count);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(streamed, size_t{4} << 20);
}

// Reading /proc/self/fd opens a descriptor that shows up in its own listing. It is closed once the
// loop is over, so the fcntl check then fails for it and drops it from the set.
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });  // the listing's own
    return fds;
}

// Gives -1 for descriptors that are not IPv4 sockets, which can never equal a server's port in the
// test below.
int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return -1;
    return ntohs(addr.sin_port);
}

// What a client keeps between requests (its connection to the model server, libcurl's own
// descriptors) is close-on-exec: a child the program starts, a restart included, holds none.
TEST(HttpClient, EveryDescriptorItKeepsIsCloseOnExec) {
    FakeHttpServer server;  // its descriptors are its own, not the client's
    server.on("GET", "/a", Reply::json("{}"));
    // Taken after the server has started, so its listening socket is in the list and only later
    // descriptors are examined.
    const auto before = open_descriptors();
    HttpClient client;
    ASSERT_TRUE(client.send(Request::get(server.base_url() + "/a")));
    int connections = 0;
    // The client is still alive here, so this sees what it holds between two requests.
    for (int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        // The server runs in the same process, so its accepted socket is new as well. Its local
        // port is the server's port, while the client's end has that port as its peer; this tells
        // the two ends apart.
        if (local_port(fd) == server.port()) continue;  // the server's end
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == server.port()) {
            ++connections;
        }
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC)
            << "descriptor " << fd << " -> " << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
    // Guards the loop itself: with no connection found, the close-on-exec check would have skipped
    // the descriptor that matters most.
    EXPECT_EQ(connections, 1) << "the connection is kept for the next request";
}

// redact_url drops user, query and fragment but keeps an "@" in the path. percent_encode writes a
// space as %20, form_encode as "+". In decode_text the byte E9 is é under Latin-1 but invalid as
// UTF-8, so without a known charset it becomes EF BF BD, the replacement character.
TEST(HttpText, Helpers) {
    struct Case {
        std::string got, want;
    };
    // The UTF-16 text needs an explicit length of 4, as it contains zero bytes that would end a C
    // string. The literals before "b" are split because a hex escape takes every hex digit that
    // follows and would swallow the letter.
    for (const auto& c : std::initializer_list<Case>{
             {redact_url("https://u:p@host:1/v1/m:gen?key=k&x=1#f"), "https://host:1/v1/m:gen"},
             {redact_url("https://host/a@b?k"), "https://host/a@b"},
             {redact_url("/chat/completions"), "/chat/completions"},
             {url_host("https://Generativelanguage.googleapis.com:443/v1beta/models").value_or("-"),
              "generativelanguage.googleapis.com"},
             {url_host("http://proxy.example/generativelanguage.googleapis.com/").value_or("-"), "proxy.example"},
             {url_host("/relative").value_or("-"), "-"},
             {percent_encode("gemini-1.5_pro~x"), "gemini-1.5_pro~x"},
             {percent_encode("a/b:c ?&ü"), "a%2Fb%3Ac%20%3F%26%C3%BC"},
             {form_encode({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e="},
             {status_text(401), "401 Unauthorized"},
             {status_text(404), "404 Not Found"},
             {status_text(599), "599 <unknown status code>"},
             {media_type(" Text/Event-Stream; charset=utf-8"), "text/event-stream"},
             {media_type(""), ""},
             {decode_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "café"},
             {decode_text("caf\xe9", "text/plain; charset=\"windows-1252\""), "café"},
             {decode_text("caf\xe9", "text/plain"), "caf\xEF\xBF\xBD"},
             {decode_text("caf\xe9", "text/plain; charset=no-such-set"), "caf\xEF\xBF\xBD"},
             {decode_text(std::string_view("h\0i\0", 4), "text/plain; charset=utf-16le"), "hi"},
             {decode_text("a\xff\xfe"
                          "b",
                          "text/plain; charset=EUC-JP"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b"},
         }) {
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
}  // namespace tarvenix::net
