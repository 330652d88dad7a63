/*
 * Runs a real httplib server on its own thread, records each request it handles and answers from
 * the script the test has set. One handler serves all registered methods: it stores the request,
 * wakes waiters, asks answer() for a reply and sends it whole or as a chunked stream. The script,
 * the records and the stop flag share one mutex, which is not held while a scripted handler runs
 * or a reply is delayed. Shutting down follows a fixed order, so that no worker keeps the
 * destructor waiting on an idle connection.
 */
#include "fakes/fake_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <httplib.h>

namespace tarvenix::testing {
namespace {

// The character is taken as unsigned because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Shuts down every accepted connection of the server on `port`. Its workers wait out the
// five-second keep-alive on a connection the client keeps, and the server's stop waits for them.
// The sockets are found through /proc, by inode, so that no call looks at a descriptor another
// thread may be opening or closing.
void end_kept_connections(int port) {
    std::set<std::string> accepted;  // "socket:[inode]"
    // This table lists the IPv4 sockets of the whole network namespace, not just this process; the
    // pass over /proc/self/fd below narrows it down.
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        // 0A: listening. The listening socket, closed by now, is no connection.
        if (colon == std::string::npos || state == "0A") continue;
        // The local address is written as hex, so "0100007F:1F90" means port 8080. A client in the
        // same process has this port as its remote one and is not matched.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) accepted.insert("socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor closed since the listing gives an error here and is skipped. The match is
        // only shut down, not closed, because the server still owns the descriptor.
        if (ec || !accepted.contains(target.string())) continue;
        ::shutdown(std::stoi(entry.path().filename().string()), SHUT_RDWR);
    }
}

// The server's usual worker pool, counting what it is given: one task per accepted connection.
class CountingQueue final : public httplib::TaskQueue {
public:
    explicit CountingQueue(std::atomic<size_t>& accepted) : pool_(CPPHTTPLIB_THREAD_POOL_COUNT), accepted_(accepted) {}
    void enqueue(std::function<void()> fn) override {
        // Counted before a worker is free, so connections still waiting in the pool are included.
        ++accepted_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<size_t>& accepted_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto want = lower(std::string(name));
    // The names were put in lower case when the request was recorded, so only the wanted name
    // needs converting.
    for (const auto& [k, v] : headers) {
        if (k == want) return v;
    }
    return std::nullopt;
}

Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// The texts "one" and "two" become the pieces "data: one\n\n" and "data: two\n\n"; the blank line
// ends an event. Only the start of a text gets the prefix, so a text should hold no line feed.
Reply Reply::sse(const std::vector<std::string>& data_lines) {
    Reply r;
    r.content_type = "text/event-stream";
    std::vector<std::string> pieces;
    for (const auto& d : data_lines) pieces.push_back("data: " + d + "\n\n");
    r.pieces = std::move(pieces);
    return r;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(CPPHTTPLIB_KEEPALIVE_MAX_COUNT) {}

FakeHttpServer::FakeHttpServer(size_t keep_alive_max_count) : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        auto q = req.target.find('?');
        // "/v1/x?k=v%20w" gives the path "/v1/x" and the query "k=v%20w", still encoded. Without a
        // '?' q is npos and the path is the whole target.
        rec.path = req.target.substr(0, q);
        if (q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        {
            // Recorded before the reply is chosen or delayed, so wait_for_requests can return
            // while the client still waits for its answer.
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            while (requests_.size() > kept_requests_) requests_.pop_front();
        }
        changed_.notify_all();

        Reply reply = answer(rec);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.pieces) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // The server calls the provider after this handler has returned, so the pieces and the
        // reply are captured as its own copies and not by reference.
        auto pieces = std::make_shared<std::vector<std::string>>(*reply.pieces);
        res.set_chunked_content_provider(reply.content_type, [this, pieces, reply](size_t, httplib::DataSink& sink) {
            for (size_t i = 0; i < pieces->size(); ++i) {
                // The pause comes between pieces, not before the first: three pieces have two
                // pauses.
                if (i > 0 && reply.piece_delay.count() > 0) std::this_thread::sleep_for(reply.piece_delay);
                if (!sink.write((*pieces)[i].data(), (*pieces)[i].size())) return false;
            }
            // Returning false without done() leaves out the chunk that ends the body, so the
            // client sees a broken transfer. This is tested first and wins over keep_open.
            if (reply.close_early) return false;
            if (reply.keep_open) {
                std::unique_lock lock(mutex_);
                // Wakes at stop, or when the client has gone (checked every 50 ms).
                while (!stopping_ && sink.is_writable()) changed_.wait_for(lock, std::chrono::milliseconds(50));
                return false;
            }
            sink.done();
            return true;
        });
    };
    // The server takes ownership of the queue it gets from this function.
    server_->new_task_queue = [this] { return new CountingQueue(accepted_); };
    server_->set_keep_alive_max_count(keep_alive_max_count);
    // Matches every path, so routing is left to answer() and the script can change while the
    // server runs.
    const char* any = R"(/.*)";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Delete(any, handle);
    server_->Patch(any, handle);
    server_->Options(any, handle);
    // Without it a reply written in two pieces waits for the client's delayed ACK (~40 ms).
    server_->set_tcp_nodelay(true);
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. The flag and the notification release streams held open, stop() ends
// listening, and only then are the remaining connections shut down, so that the join need not wait
// out their keep-alive. A reply still in its delay is slept through to the end.
FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    end_kept_connections(port_);
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(const std::string& method, const std::string& path, Reply reply) {
    on_sequence(method, path, {std::move(reply)});
}

void FakeHttpServer::on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    Route r;
    r.replies.assign(replies.begin(), replies.end());
    // Replaces the whole route, so replies left from an earlier script and an earlier handler are
    // dropped.
    routes_[{method, path}] = std::move(r);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    Route r;
    r.handler = std::move(handler);
    routes_[{method, path}] = std::move(r);
}

void FakeHttpServer::otherwise(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

// Chooses under the lock but runs a handler after releasing it, because the handler may call back
// into this server and the mutex is not recursive. The handler is copied for that, so replacing
// the route meanwhile does no harm.
Reply FakeHttpServer::answer(const RecordedRequest& req) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find({req.method, req.path});
        if (it != routes_.end()) {
            if (it->second.handler) {
                handler = it->second.handler;
            } else if (!it->second.replies.empty()) {
                Reply r = it->second.replies.front();
                // The last reply is never removed: a script of 1, 2 answers 1, 2, 2 and so on.
                if (it->second.replies.size() > 1) it->second.replies.pop_front();
                return r;
            }
        } else {
            // Used only when no route matches. A route with an empty list of replies gets the 404
            // and not the fallback.
            handler = fallback_;
        }
    }
    if (handler) return handler(req);
    return Reply::text("not found", 404);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void FakeHttpServer::keep_last_requests(size_t n) {
    std::lock_guard lock(mutex_);
    kept_requests_ = n;
    while (requests_.size() > kept_requests_) requests_.pop_front();
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

RecordedRequest FakeHttpServer::last_request() const {
    std::lock_guard lock(mutex_);
    // With nothing recorded the result is an empty request, which a caller can tell by its empty
    // method.
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns at once if enough requests are already there; otherwise the handler's notification
    // wakes it to count again.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace tarvenix::testing
