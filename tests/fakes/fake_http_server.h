// An HTTP server on 127.0.0.1 (a free port) that records every request and answers from a
// script: fixed replies per route, replies consumed in order, or a handler. Replies can be
// delayed, or a server-sent-event stream written piece by piece with flushes that ends,
// stays open, or breaks off early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tarvenix::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // without the query
    std::string query;                                         // raw text after '?', or empty
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    int remote_port = 0;  // the client's port: one per connection

    // The first value of header `name` (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the answer starts

    // A stream: when `pieces` is set the body is ignored and each piece is written and
    // flushed in turn, `piece_delay` apart.
    std::optional<std::vector<std::string>> pieces;
    std::chrono::milliseconds piece_delay{0};
    bool keep_open = false;    // after the pieces, hold the connection until the server stops
    bool close_early = false;  // after the pieces, drop the connection without ending the body

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    // A text/event-stream whose events are the given texts, each sent as "data: <text>\n\n".
    static Reply sse(const std::vector<std::string>& data_lines);
};

class FakeHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    FakeHttpServer();
    // A connection is closed after it carried this many requests (default 5).
    explicit FakeHttpServer(size_t keep_alive_max_count);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // The same reply every time for `method` and `path` (the path without the query).
    void on(const std::string& method, const std::string& path, Reply reply);
    // Replies in order; the last one repeats once the others are used.
    void on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Answer for every request no route matches (default: 404 "not found").
    void otherwise(Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Keeps only the newest `n` requests from now on (default: all), so that a long benchmark
    // does not grow the fake. The counts and waits below then see only those kept.
    void keep_last_requests(size_t n);
    size_t request_count() const;
    RecordedRequest last_request() const;
    // Waits until at least `n` requests arrived; false on time-out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    // The connections the server has accepted so far.
    size_t connection_count() const { return accepted_.load(); }

private:
    struct Route {
        std::deque<Reply> replies;
        Handler handler;
    };
    Reply answer(const RecordedRequest& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<size_t> accepted_{0};

    mutable std::mutex mutex_;  // guards routes_, fallback_, requests_, stopping_
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    Handler fallback_;
    std::deque<RecordedRequest> requests_;
    size_t kept_requests_ = SIZE_MAX;
    bool stopping_ = false;
};

}  // namespace tarvenix::testing
