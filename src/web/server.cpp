// The HTTP/1.1 and WebSocket transport behind web/http.h, on Boost.Beast with C++20
// coroutines. The only file that includes Asio or Beast: keep it that way, a Beast
// translation unit is slow and heavy to compile.
//
// Threads: one io_context run by `io_threads` threads; each connection is a coroutine on its
// own strand. Handlers, body waits and WebSocket tasks run on the blocking pool and reach the
// I/O side by posting to a connection's strand through Core::post_if_running, with one
// exception: the pool thread that ran a handler goes on with the connection's coroutine
// itself, while nothing else can touch it, and carries the connection while it stays busy
// (see web/carrier.h). A WebSocket's frames are queued by their senders and written
// asynchronously on its strand; no thread waits for an open WebSocket.
//
// Lifetimes: Core owns the io_context, so every coroutine frame and I/O object dies with it.
// I/O-side objects never own Core (that would be a cycle through the io_context's queues);
// pool-side objects do while they may touch I/O objects, so the io_context outlives them.
//
// Stopping: stop() stops the io_context; run() then closes the acceptor and every connection
// and polls once, so every operation and every posted request already queued completes with
// an error on the calling thread. A pool thread waiting on the I/O side therefore always gets
// an answer: what it posted before the stop runs in that last poll, and after the stop
// nothing is posted. A handler still running then finishes on its own; its answer is dropped
// with the io_context.
//
// Headers: answers carry exactly the handler's headers plus Content-Length and, where the
// keep-alive rules call for it, Connection. No Server or Date header is added; the 101 of a
// WebSocket handshake carries Beast's default Server header, left as Beast writes it.
//
// What needs no socket is in plain files beside this one: web/peer_places.h (the limits per
// peer), web/http_rules.h (heads, answers, keep-alive), web/frame_queue.h (a WebSocket's
// bounds), web/body_link.h (a handler's body read) and web/carrier.h.
#include "common/ascii.h"
#include "web/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/blocking_pool.h"
#include "common/log.h"
#include "web/body_link.h"
#include "web/carrier.h"
#include "web/frame_queue.h"
#include "web/http_rules.h"
#include "web/peer_places.h"

namespace tarvenix::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::chrono::seconds kAcceptRetry{1};
// Closing with unread input makes the kernel reset the connection, which can destroy an
// answer the client has not read yet; so before such a close the input is drained, this long
// and this much at most.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::web::server"); }

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}


// The peer's address as accept4 gave it, an IPv4 one mapped into IPv6 as IPv4; none when it
// gave none that TCP uses.
std::optional<asio::ip::address> peer_address(const sockaddr_storage& from, socklen_t size) {
    if ((from.ss_family != AF_INET && from.ss_family != AF_INET6) || size > sizeof(from)) return std::nullopt;
    tcp::endpoint endpoint;
    if (size > endpoint.capacity()) return std::nullopt;
    std::memcpy(endpoint.data(), &from, size);
    endpoint.resize(size);
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Beast's fields put a repeated header beside its first occurrence; the handler sees them as
// sent, so the parser also keeps them in arrival order.
class RequestParser final : public http::request_parser<http::buffer_body> {
public:
    std::vector<Header> headers;  // as received

private:
    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       error_code&) override {
        headers.push_back({std::string(name_string), std::string(value)});
        get().insert(name, name_string, value);
    }
};

class Core;
struct WsIo;

// One accepted connection. Touched only on its strand, except by Core::close_all once no
// I/O thread runs; `strand` and the peer never change.
struct Connection {
    Connection(tcp::socket socket, PeerLimits& limits, std::string peer, bool own_machine)
        : strand(socket.get_executor()), stream(std::move(socket)), places(limits, std::move(peer), own_machine) {}

    const asio::any_io_executor strand;
    beast::tcp_stream stream;  // moved into `ws` on upgrade
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;  // the request being served
    bool continue_sent = false;           // "100 Continue" written for this request
    bool broken = false;                  // a body read failed: no further request on this connection
    std::shared_ptr<WsIo> ws;             // after an upgrade: lives as long as the connection
    ConnectionPlaces places;              // the peer, and what it counts in of the peer's limits
};

// The thread-shared side of an upgraded connection: whether it has closed, who wants to
// know, and the frames sent to it. Senders queue their frames here themselves, so a frame
// sent while the strand's writer is busy joins its round instead of costing a post each.
struct WsState {
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool closed = false;
    std::vector<std::function<void()>> on_close;
    FrameQueue frames;        // waiting, and the one being written
    bool writing = false;     // the strand's writer runs, or is posted: it takes what is queued
    bool overflowed = false;  // held too much: nothing is queued any more, the close is posted

    void close() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            calls.swap(on_close);
            changed.notify_all();
        }
        for (auto& call : calls) call();
    }
};

// The I/O side of an upgraded connection; touched only on its strand.
struct WsIo {
    WsIo(asio::any_io_executor strand, beast::tcp_stream stream) : strand(std::move(strand)), ws(std::move(stream)) {}
    const asio::any_io_executor strand;
    websocket::stream<beast::tcp_stream> ws;
    bool broken = false;  // a write failed, the read loop ended, or it held too much
    const std::shared_ptr<WsState> state = std::make_shared<WsState>();

    // For a client that stopped reading: what it was sent goes, and so does the connection.
    void close_holding_too_much() {
        broken = true;
        {
            std::lock_guard lock(state->mutex);
            state->frames.drop_waiting();
        }
        error_code ignored;
        ws.next_layer().socket().close(ignored);
        state->close();
    }
};

class Registration;

// What the server's threads share. Created by bind(); the server holds it, and so does
// every pool task that may still touch the I/O side.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(ServerOptions options, Handler handler)
        : options(std::move(options)),
          handler(std::move(handler)),
          limits(this->options.max_unfinished_heads_per_peer, this->options.max_unadmitted_per_peer,
                 this->options.reserved_descriptors),
          // With one thread the scheduler wakes no other to share the handlers it has queued.
          ioc(this->options.io_threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
          acceptor(ioc),
          retry(ioc) {}

    const ServerOptions options;
    const Handler handler;
    // Before ioc: the connections that count in them go with ioc.
    PeerLimits limits;
    std::uint16_t port = 0;
    tcp protocol = tcp::v4();
    std::atomic<bool> stopping{false};  // mirrors `stopped`, for a look without the lock
    // Held shared while a pool thread runs a connection's coroutine (see async_handle), and
    // whole by run() while it closes the connections; order: before `mutex`.
    std::shared_mutex resuming;

    // Posts `fn` to `executor` unless the server is stopping. What is posted before the stop
    // still runs (run() polls once after stopping), so a caller waiting for it is answered.
    template <typename F>
    bool post_if_running(const asio::any_io_executor& executor, F&& fn) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        asio::post(executor, std::forward<F>(fn));
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
            stopping = true;
        }
        ioc.stop();
    }

    void run();
    void wait_run_ended() {
        std::unique_lock lock(mutex);
        run_ended.wait(lock, [&] { return !running; });
    }

    void add(Registration* r) {
        std::lock_guard lock(mutex);
        live.insert(r);
    }
    void remove(Registration* r) {
        std::lock_guard lock(mutex);
        live.erase(r);
    }

private:
    void run_loop();
    void close_all();

    std::mutex mutex;  // guards stopped, running, live
    std::condition_variable run_ended;
    bool stopped = false;
    bool running = false;
    std::unordered_set<Registration*> live;  // connections being served

public:
    // Declared after what the handlers it holds use on destruction, so it goes first.
    asio::io_context ioc;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the pause after a failed accept
};

// Keeps a connection's stream in Core's list while its coroutine runs, so a stop can close it.
class Registration {
public:
    Registration(Core& core, beast::tcp_stream& stream) : core_(core), stream_(&stream) { core_.add(this); }
    ~Registration() { core_.remove(this); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // On the connection's strand; the stream moved into a WebSocket.
    void move_to(beast::tcp_stream& stream) {
        std::lock_guard lock(mutex_);
        stream_ = &stream;
    }
    void close() {
        std::lock_guard lock(mutex_);
        stream_->close();
    }

private:
    Core& core_;
    std::mutex mutex_;  // guards stream_
    beast::tcp_stream* stream_;
};

void Core::close_all() {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
    std::lock_guard lock(mutex);
    for (Registration* r : live) r->close();
}

void Core::run_loop() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logger()->error("server error: {}", e.what());
        }
    }
}

// ---- request bodies -------------------------------------------------------------------

bool expects_continue(const http::request<http::buffer_body>& msg) {
    return msg.version() == 11 && ascii::iequals(msg[http::field::expect], "100-continue");
}

// Reads the rest of the current request's body, kept when `keep` and dropped otherwise,
// failing once more than `max` bytes have come. Each read waits at most `timeout`.
asio::awaitable<BodyResult> read_body(Connection& c, std::chrono::seconds timeout, std::size_t max, bool keep) {
    auto& parser = *c.parser;
    if (!c.continue_sent && expects_continue(parser.get()) && !parser.is_done()) {
        c.continue_sent = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        c.stream.expires_after(timeout);
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kUse);
        c.stream.expires_never();
        if (ec) {
            c.broken = true;
            co_return std::unexpected(BodyError{false, error_text(ec)});
        }
    }
    if (auto length = parser.content_length_remaining(); length && *length > max) {
        co_return std::unexpected(BodyError{true, {}});
    }
    std::string body;
    std::size_t seen = 0;
    std::vector<char> chunk(kReadChunk);
    while (!parser.is_done()) {
        auto& b = parser.get().body();
        b.data = chunk.data();
        b.size = chunk.size();
        c.stream.expires_after(timeout);
        auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, kUse);
        c.stream.expires_never();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            c.broken = true;
            co_return std::unexpected(BodyError{false, error_text(ec)});
        }
        std::size_t got = chunk.size() - parser.get().body().size;
        seen += got;
        if (keep) body.append(chunk.data(), got);
        if (seen > max) co_return std::unexpected(BodyError{true, {}});
    }
    co_return body;
}

// The rest of a small body when the buffer already holds all of it, consumed from it: the
// handler then reads it without a hop to the strand and back. None, and nothing consumed,
// otherwise: a larger body, one still to come, or one that waits for "100 Continue".
std::optional<BodyResult> take_buffered_body(Connection& c) {
    auto& parser = *c.parser;
    auto left = parser.content_length_remaining();
    if (!left || *left > kDiscardLimit || c.buffer.size() < *left || expects_continue(parser.get())) {
        return std::nullopt;
    }
    std::string body(*left, '\0');
    auto& b = parser.get().body();
    b.data = body.data();
    b.size = body.size();
    error_code ec;
    while (!parser.is_done() && !ec) {
        std::size_t used = parser.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (!ec && used == 0) ec = http::error::partial_message;
    }
    if (ec) {
        c.broken = true;
        return std::unexpected(BodyError{false, error_text(ec)});
    }
    return body;
}

// The BodySource a Request carries: asks the connection's strand to read, and waits.
BodySource body_source(std::shared_ptr<Core> core, std::weak_ptr<Connection> weak, std::shared_ptr<BodyLink> link) {
    return [core = std::move(core), weak = std::move(weak), link = std::move(link)](std::size_t max) -> BodyResult {
        BodyResult known;
        if (!link->begin(max, known)) return known;
        auto delivery = std::make_shared<BodyDelivery>(link);
        auto c = weak.lock();
        if (!c) {
            (*delivery)(std::unexpected(BodyError{false, "connection closed"}));
            return link->wait();
        }
        auto strand = c->strand;
        std::chrono::seconds timeout = core->options.header_timeout;
        core->post_if_running(strand, [c = std::move(c), delivery, timeout, max]() mutable {
            auto read = read_body(*c, timeout, max, true);
            // `c` rides along: the read works on the connection it refers to.
            asio::co_spawn(c->strand, std::move(read), [c, delivery](std::exception_ptr e, BodyResult r) {
                if (e) r = std::unexpected(BodyError{false, "connection closed"});
                (*delivery)(std::move(r));
            });
        });
        // Not posted: the delivery's last owner is here and fails the read as it goes.
        delivery.reset();
        return link->wait();
    };
}

// ---- handlers on the blocking pool ----------------------------------------------------

// Runs the handler on the blocking pool and resumes the coroutine with its answer.
template <typename Token>
auto async_handle(std::shared_ptr<Core> core, Request request, std::shared_ptr<BodyLink> link, Token&& token) {
    return asio::async_initiate<Token, void(Response)>(
        [](auto completion, std::shared_ptr<Core> core, Request request, std::shared_ptr<BodyLink> link) {
            using Completion = decltype(completion);
            struct Job {
                // First, so it goes last: the completion holds I/O objects of core's io_context.
                std::shared_ptr<Core> core;
                std::optional<Completion> completion;
                Request request;
                std::shared_ptr<BodyLink> link;

                // The coroutine goes on here, on this pool thread, up to its next wait: the
                // answer is written at once instead of after a hop to an I/O thread, and the
                // thread carries the connection while it stays busy (see web/carrier.h). Nothing
                // else touches the connection meanwhile: its body reads are over, and what it
                // leaves to the reactor completes on its strand as usual. An upgrade goes the usual way,
                // since its WebSocket task may post to the strand straight away; so does an
                // answer given where no handler ran, on an I/O thread.
                void answer(Response response, bool on_pool = true) {
                    if (on_pool && !response.upgrade) {
                        std::shared_lock resuming(core->resuming);
                        if (!core->stopping) {
                            auto resume = std::move(*completion);
                            completion.reset();
                            Carrying on_this_thread;
                            std::move(resume)(std::move(response));
                            return;
                        }
                    }
                    auto executor = asio::get_associated_executor(*completion, core->ioc.get_executor());
                    asio::post(executor, [c = std::move(*completion), r = std::move(response)]() mutable {
                        std::move(c)(std::move(r));
                    });
                    completion.reset();
                }
                void run() {
                    Response response;
                    try {
                        response = core->handler(request);
                    } catch (const std::exception&) {
                        // Its text may quote the request; the log gets none of it.
                        logger()->error("request handler failed with an exception; answered 500");
                        response = Response::text(500, "Internal Server Error");
                    }
                    link->finish();
                    request = Request{};
                    answer(std::move(response));
                }
            };
            auto job =
                std::make_shared<Job>(Job{std::move(core), std::move(completion), std::move(request), std::move(link)});
            std::move_only_function<void()> run_job = [job] { job->run(); };
            if (leave_with_carrier(run_job)) return;
            try {
                blocking_pool().launch([job] {
                    try {
                        run_carried([job] { job->run(); });
                    } catch (...) {
                        logger()->error("request task ended with an exception");
                    }
                });
            } catch (const std::system_error& e) {
                logger()->error("request handler not started: {}", e.what());
                job->link->finish();
                Response refused = Response::text(503, "Service Unavailable");
                refused.set_header("Connection", "close");
                job->answer(std::move(refused), false);
            }
        },
        token, std::move(core), std::move(request), std::move(link));
}

// ---- WebSocket ------------------------------------------------------------------------

// Writes `frame`, then the queued frames one after another, those queued meanwhile included,
// until none waits.
asio::awaitable<void> write_frames(std::shared_ptr<WsIo> io, FrameQueue::Frame frame) {
    auto& state = *io->state;
    while (frame) {
        if (!io->broken) {
            auto [ec, n] = co_await io->ws.async_write(asio::buffer(*frame), kUse);
            if (ec) {
                io->broken = true;
                state.close();
            }
        }
        std::lock_guard lock(state.mutex);
        state.frames.written(*frame);
        frame = nullptr;
        if (!state.frames.empty() && !io->broken) {
            frame = state.frames.pop();
        } else {
            state.frames.drop_waiting();
            state.writing = false;
        }
    }
}

// What the upgrade task holds. It keeps Core, and so the io_context, while it lives: the
// strand it posts to belongs to that io_context.
class ServerWebSocket final : public WebSocket {
public:
    ServerWebSocket(std::shared_ptr<Core> core, const std::shared_ptr<WsIo>& io)
        : core_(std::move(core)), strand_(io->strand), io_(io), state_(io->state) {}

    using WebSocket::send_text;
    bool send_text(std::shared_ptr<const std::string> text) override {
        FrameQueue::Frame first;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
            if (state_->overflowed) return true;  // as good as closed: the close is on its way
            state_->overflowed = !state_->frames.push(std::move(text));
            if (!state_->overflowed) {
                if (state_->writing) return true;
                // Being written from now on, so no bound drops it: the writer starts with it.
                state_->writing = true;
                first = state_->frames.pop();
            }
        }
        if (!first) {
            return core_->post_if_running(strand_, [weak = io_] {
                if (auto io = weak.lock()) io->close_holding_too_much();
            });
        }
        return core_->post_if_running(strand_, [weak = io_, first = std::move(first)]() mutable {
            if (auto io = weak.lock()) asio::co_spawn(io->strand, write_frames(io, std::move(first)), asio::detached);
        });
    }

    bool closed() const override {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    bool wait_closed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->closed; });
    }

    void limit_queue(std::size_t frames) override {
        std::lock_guard lock(state_->mutex);
        state_->frames.limit(frames);
    }

    void on_closed(std::function<void()> fn) override {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) {
                state_->on_close.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    const std::shared_ptr<Core> core_;  // first, so it goes last
    const asio::any_io_executor strand_;
    const std::weak_ptr<WsIo> io_;
    const std::shared_ptr<WsState> state_;
};

// Marks the WebSocket closed however its coroutine ends, even when destroyed with the io_context.
struct CloseOnExit {
    std::shared_ptr<WsState> state;
    ~CloseOnExit() { state->close(); }
};

asio::awaitable<void> serve_websocket(Core& core, Connection& c, Registration& registration, UpgradeTask task) {
    c.stream.expires_never();
    c.ws = std::make_shared<WsIo>(c.strand, std::move(c.stream));
    auto io = c.ws;
    registration.move_to(io->ws.next_layer());
    CloseOnExit close_on_exit{io->state};
    auto [ec] = co_await io->ws.async_accept(c.parser->get(), kUse);
    if (ec) co_return;
    io->ws.text(true);
    io->ws.auto_fragment(false);  // one event, one frame, whatever its size
    // Closed as soon as the peer's close frame is in: the read itself goes on until the peer
    // also ends the TCP connection, which a client may take its time over.
    io->ws.control_callback([raw = io.get()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        raw->broken = true;
        raw->state->close();
    });
    auto socket = std::make_shared<ServerWebSocket>(core.shared_from_this(), io);
    try {
        blocking_pool().submit([task = std::move(task), socket = std::move(socket)]() mutable {
            try {
                task(std::move(socket));
            } catch (const std::exception&) {
                logger()->error("WebSocket task ended with an exception");
            }
        });
    } catch (const std::system_error& e) {
        logger()->error("WebSocket task not started: {}", e.what());
        co_return;
    }
    // Beast answers pings and the close handshake inside the read; text frames are not used.
    beast::flat_buffer frames;
    for (;;) {
        auto [rec, n] = co_await io->ws.async_read(frames, kUse);
        if (rec) break;
        frames.consume(frames.size());
    }
    io->broken = true;
}

// ---- connections ----------------------------------------------------------------------

// Sends FIN after what was written, drains what the client still sends for a moment, closes.
asio::awaitable<void> linger_close(Connection& c) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(kReadChunk);
    std::size_t drained = 0;
    c.stream.expires_after(kLingerTime);
    while (drained < kLingerBytes) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kUse);
        if (ec) break;
        drained += n;
    }
    c.stream.close();
}

asio::awaitable<void> refuse(Connection& c, http::status status) {
    http::response<http::empty_body> answer{status, 11};
    answer.set(http::field::connection, "close");
    answer.content_length(0);
    c.stream.expires_after(kLingerTime);
    auto [ec, n] = co_await http::async_write(c.stream, answer, kUse);
    if (!ec) co_await linger_close(c);
}

bool is_parse_error(const error_code& ec) {
    static const auto& category = make_error_code(http::error::end_of_stream).category();
    return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Points into the Response's bytes, which live until the answer is written.
using AnswerMessage = http::response<http::span_body<const char>>;

AnswerMessage to_message(const Response& response, const http::request<http::buffer_body>& request) {
    AnswerMessage out;
    out.version(request.version());
    int status = answer_status(response.status);
    if (status != response.status) logger()->error("handler answered with status {}; sent 500", response.status);
    out.result(static_cast<unsigned>(status));
    for (const auto& h : response.headers) {
        switch (header_use(h)) {
            case HeaderUse::Send: out.insert(h.name, h.value); break;
            case HeaderUse::Framing: break;
            case HeaderUse::Invalid: logger()->warn("a header not sent: its name or value is not valid"); break;
        }
    }
    if (!bodiless_status(status)) {
        std::string_view bytes = response.bytes();
        out.content_length(bytes.size());
        if (request.method() != http::verb::head) out.body() = {bytes.data(), bytes.size()};
    }
    return out;
}

constexpr std::size_t kFirstRead = 16 * 1024;

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Most answers fit in the socket's buffer: they are written here at once (the socket does
// not block), and only what does not fit waits for the reactor, unless a carrying thread can
// wait for room itself. Skipping the reactor's round saves a thread wake-up on every answer.
asio::awaitable<error_code> write_answer(Connection& c, AnswerMessage& answer) {
    http::serializer<false, AnswerMessage::body_type> serializer(answer);
    error_code ec;
    // A moment in all, not per wait: a client that reads slowly, however steadily, would hold
    // the thread for as long as it reads.
    const auto deadline = std::chrono::steady_clock::now() + kCarryTime;
    for (;;) {
        while (!ec && !serializer.is_done()) http::write_some(c.stream.socket(), serializer, ec);
        if (!would_block(ec) || !carried() || !wait_ready(c.stream.socket().native_handle(), POLLOUT, deadline)) break;
        ec = {};
    }
    if (would_block(ec)) {
        auto [wec, written] = co_await http::async_write(c.stream, serializer, kUse);
        ec = wec;
    }
    co_return ec;
}

// On a carrying thread: waits a moment for the client's next bytes and reads what came. False
// when the client ended the connection instead, which this thread then ends too: left to
// the reactor, the end would cost a wake-up of an I/O thread.
bool read_soon(Connection& c) {
    if (!wait_ready(c.stream.socket().native_handle(), POLLIN, std::chrono::steady_clock::now() + kCarryTime)) {
        return true;
    }
    error_code ec;
    std::size_t n = c.stream.socket().read_some(c.buffer.prepare(kFirstRead), ec);
    if (!ec) c.buffer.commit(n);
    return !ec || would_block(ec);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Reads the next request's head into the connection's parser, counted among its peer's
// unfinished heads while it comes. False when the connection is done: closed, or refused.
asio::awaitable<bool> read_head(Core& core, Connection& c) {
    const auto& options = core.options;
    c.parser.emplace();
    auto& parser = *c.parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);  // each read sets its own
    c.continue_sent = false;

    c.stream.expires_after(c.places.begin_head(options.header_timeout));
    if (!c.places.head_counted()) {
        // Kept alive after an answer: an idle connection does not count, one that begins a
        // head does, unless its first read brings the head whole.
        if (c.buffer.size() == 0 && carried() && !core.stopping && !read_soon(c)) co_return false;
        if (c.buffer.size() == 0) {
            auto [rec, got] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kUse);
            if (rec) co_return false;
            c.buffer.commit(got);
        }
        if (!holds_whole_head(buffered(c.buffer))) {
            switch (c.places.head_unfinished()) {
                case ConnectionPlaces::Unfinished::Close: c.stream.close(); co_return false;
                case ConnectionPlaces::Unfinished::WaitLonger: c.stream.expires_after(options.header_timeout); break;
                case ConnectionPlaces::Unfinished::Wait: break;
            }
        }
    }
    // A head already whole is parsed here, so a carrying thread keeps the connection.
    error_code ec;
    bool read = false;
    if (carried() && holds_whole_head(buffered(c.buffer))) {
        http::read_header(c.stream, c.buffer, parser, ec);
        read = !would_block(ec);
    }
    if (!read) {
        auto [rec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, kUse);
        ec = rec;
    }
    c.stream.expires_never();
    c.places.head_done();
    if (ec == http::error::header_limit) {
        co_await refuse(c, http::status::request_header_fields_too_large);
        co_return false;
    }
    if (is_parse_error(ec)) {
        co_await refuse(c, http::status::bad_request);
        co_return false;
    }
    co_return !ec && !core.stopping;
}

// The request the handler sees for the head just read; its body comes through `link`.
Request build_request(Core& core, const std::shared_ptr<Connection>& c, const std::shared_ptr<BodyLink>& link) {
    auto& parser = *c->parser;
    const auto& msg = parser.get();
    Request request;
    request.method = std::string(msg.method_string());
    auto [path, query] = split_target(msg.target());
    request.path = std::string(path);
    request.query = std::string(query);
    request.version = msg.version();
    request.headers = std::move(parser.headers);
    request.peer = c->places.peer();
    request.upgradable = msg.version() == 11;
    request.body = body_source(core.shared_from_this(), c, link);
    return request;
}

// Writes the answer, with the keep-alive decision, and ends the request: the rest of a small
// unread body is dropped, or the connection is closed. False when the connection is done.
asio::awaitable<bool> send_answer(Core& core, Connection& c, const Response& response) {
    auto& parser = *c.parser;
    const auto& msg = parser.get();
    AnswerFacts facts{
        .client_keeps = msg.keep_alive(),
        .broken = c.broken,
        .answer_closes = http::token_list(find_header(response.headers, "Connection").value_or("")).exists("close"),
        .body_done = parser.is_done(),
        .continue_unanswered = expects_continue(msg) && !c.continue_sent,
        .admitted = response.admitted,
        .status = response.status,
    };
    if (auto left = parser.content_length_remaining()) facts.body_left = *left;
    const bool keep = keeps_connection(facts);
    auto out = to_message(response, msg);
    out.keep_alive(keep);
    if (auto wec = co_await write_answer(c, out); wec) co_return false;
    if (!keep) {
        if (parser.is_done() && c.buffer.size() == 0) {
            error_code ignored;
            c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            c.stream.close();
        } else {
            co_await linger_close(c);
        }
        co_return false;
    }
    if (!parser.is_done()) {
        auto dropped = co_await read_body(c, core.options.header_timeout, kDiscardLimit, false);
        if (!dropped) {
            co_await linger_close(c);
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> serve_requests(Core& core, std::shared_ptr<Connection> c, Registration& registration) {
    while (co_await read_head(core, *c)) {
        auto buffered = take_buffered_body(*c);
        auto link =
            buffered ? BodyLink::holding(std::move(*buffered)) : std::make_shared<BodyLink>(c->parser->is_done());
        Request request = build_request(core, c, link);
        Response response =
            co_await async_handle(core.shared_from_this(), std::move(request), link, asio::use_awaitable);
        if (response.admitted) c->places.admitted();
        if (response.upgrade) {
            co_await serve_websocket(core, *c, registration, std::move(response.upgrade));
            co_return;
        }
        if (!co_await send_answer(core, *c, response)) co_return;
    }
}

asio::awaitable<void> serve(Core& core, std::shared_ptr<Connection> c) {
    Registration registration(core, c->stream);
    try {
        co_await serve_requests(core, c, registration);
    } catch (const std::exception& e) {
        logger()->error("connection failed: {}", e.what());
    }
}

bool concerns_one_connection(int error) {
    return error == ECONNABORTED || error == ECONNRESET || error == ECONNREFUSED;
}

// The machine itself: the operator's browser and the program's own posts.
bool is_own_machine(const std::optional<asio::ip::address>& address) {
    return address && (*address == asio::ip::address_v4::loopback() || *address == asio::ip::address_v6::loopback());
}

// Accepts with accept4 so that the new socket is close-on-exec from the start: a child the
// program starts must not keep a client's connection, nor the port, open.
asio::awaitable<void> accept_connections(Core& core) {
    constexpr int kBatch = 64;  // then back through the scheduler, so a flood cannot starve the rest
    for (;;) {
        auto [ec] = co_await core.acceptor.async_wait(tcp::acceptor::wait_read, kUse);
        if (ec == asio::error::operation_aborted || !core.acceptor.is_open()) co_return;
        int error = ec ? ec.value() : 0;
        for (int i = 0; i < kBatch && !error; ++i) {
            // The peer's address comes with the connection: no getpeername for it.
            sockaddr_storage from{};
            socklen_t from_size = sizeof(from);
            int fd = ::accept4(core.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
                break;
            }
            tcp::socket socket(asio::make_strand(core.ioc));
            error_code assigned;
            socket.assign(core.protocol, fd, assigned);
            if (assigned) {
                ::close(fd);
                logger()->error("accept error: {}", error_text(assigned));
                continue;
            }
            auto address = peer_address(from, from_size);
            const bool own = is_own_machine(address);
            std::string peer = address ? address->to_string() : std::string();
            auto c = std::make_shared<Connection>(std::move(socket), core.limits, std::move(peer), own);
            // The reserve binds other peers only, so only they cost a look at the limit.
            auto limit = own ? std::nullopt : descriptor_limit();
            if (!c->places.accept(fd, limit)) continue;  // the socket closes it
            // Every answer and every frame goes out in one write: holding back its tail for an
            // acknowledgement (Nagle) would only delay it, by up to the peer's delayed-ACK time.
            c->stream.socket().set_option(tcp::no_delay(true), assigned);
            c->stream.socket().non_blocking(true, assigned);  // see write_answer
            // The coroutine may end on a carrying thread: its end needs no hop to the strand.
            asio::co_spawn(c->strand, serve(core, c), asio::bind_executor(asio::system_executor(), asio::detached));
        }
        if (!error || concerns_one_connection(error)) continue;
        logger()->error("accept error: {}", os_error_text(error));
        core.retry.expires_after(kAcceptRetry);
        auto [wec] = co_await core.retry.async_wait(kUse);
        if (wec) co_return;
    }
}

void Core::run() {
    {
        std::lock_guard lock(mutex);
        if (stopped || running) return;
        running = true;
    }
    asio::co_spawn(ioc, accept_connections(*this), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < options.io_threads; ++i) {
        try {
            threads.emplace_back([this] { run_loop(); });
        } catch (const std::system_error& e) {
            logger()->error("I/O thread not started: {}", e.what());
            break;
        }
    }
    run_loop();
    for (auto& t : threads) t.join();
    // Stopped, and no I/O thread left: close everything, then let what is queued fail.
    ioc.restart();
    std::unique_lock no_resuming(resuming);
    close_all();
    try {
        ioc.poll();
    } catch (const std::exception& e) {
        logger()->error("server error: {}", e.what());
    }
    std::lock_guard lock(mutex);
    running = false;
    run_ended.notify_all();
}

class BeastServer final : public Server {
public:
    explicit BeastServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~BeastServer() override {
        core_->stop();
        core_->wait_run_ended();
    }
    std::uint16_t port() const override { return core_->port; }
    void run() override { core_->run(); }
    void stop() override { core_->stop(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(const ServerOptions& options, Handler handler) {
    error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) return fail(error_text(ec));
    auto core = std::make_shared<Core>(options, std::move(handler));
    tcp::endpoint endpoint(address, options.port);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    auto& acceptor = core->acceptor;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(error_text(ec));
    }
    core->protocol = endpoint.protocol();
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Non-blocking: the accept loop calls accept4 until the backlog is empty.
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) core->port = acceptor.local_endpoint(ec).port();
    if (ec) return fail(error_text(ec));
    return std::unique_ptr<Server>(new BeastServer(std::move(core)));
}

}  // namespace tarvenix::web
