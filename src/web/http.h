// The plain interface between the HTTP server and the rest of the program: a request value in,
// an answer value out, or an upgrade to a WebSocket. Nothing here knows the server's library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "web/body.h"

namespace tarvenix::web {

struct Header {
    std::string name;
    std::string value;
};

// The first value of the header `name` (compared without regard to case), or none.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// One HTTP request as the handler sees it. The body is not read until the handler asks.
struct Request {
    std::string method;           // as sent: "GET", "POST", ...
    std::string path;             // the target's path as received, not decoded: "/api/skills/a%20b"
    std::string query;            // what follows the first "?", without it; empty when there is none
    unsigned version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<Header> headers;  // in the order received
    std::string peer;             // the peer's IP address as text: "127.0.0.1", "::1"
    // Whether the connection can be handed over to the WebSocket protocol.
    bool upgradable = false;
    // Reads the whole body, once; blocks the calling thread. Empty when the request has none.
    BodySource body;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// How many frames (unless the socket is told otherwise) may wait to be written to a WebSocket
// behind the one being written; beyond it the oldest waiting frame is dropped: a client that
// does not keep up loses its oldest frames, as a receiver of the event channel that falls
// behind loses its oldest events, and the sender never waits for it.
inline constexpr std::size_t kWebSocketQueueFrames = 128;
// How many bytes of frames one WebSocket may hold, the one being written included. A socket
// that would hold more is closed instead, so a client that stops reading costs no more than
// this (a frame larger than the bound still goes out alone, to a socket that holds nothing).
inline constexpr std::size_t kWebSocketHeldBytes = 16 * 1024 * 1024;

// The server end of an upgraded connection. Any thread may call it.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Queues one text frame and returns at once; frames go out in the order queued, within
    // the bounds above. False once the connection is broken or closed. The text is shared,
    // not copied: one frame sent to many sockets is held once.
    virtual bool send_text(std::shared_ptr<const std::string> text) = 0;
    bool send_text(std::string text) { return send_text(std::make_shared<const std::string>(std::move(text))); }
    // Whether the peer sent a close frame or the connection broke.
    virtual bool closed() const = 0;
    // Waits at most `timeout` for the connection to close; true when it is closed.
    virtual bool wait_closed(std::chrono::milliseconds timeout) = 0;
    // Calls `fn` once the connection is closed: at once, on this thread, when it already is;
    // else on the server's thread that sees it close, so `fn` must not block.
    virtual void on_closed(std::function<void()> fn) = 0;
    // How many frames may wait from now on, at least one.
    virtual void limit_queue(std::size_t frames) = 0;
};

// Runs on a thread of the blocking pool once the handshake is done, with the connection.
// The socket needs no thread of its own: a task may keep it and return.
using UpgradeTask = std::function<void(std::shared_ptr<WebSocket>)>;

// One answer. With `upgrade` set the server answers 101 with the WebSocket handshake
// instead (status, headers and body are not sent) and then runs the task.
struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // Sent in place of `body` when set: bytes shared with what keeps them (a file held in
    // memory), so that they are not copied for every answer.
    std::shared_ptr<const std::string> shared_body;
    UpgradeTask upgrade;
    // False for an answer the layers in front of the routes gave themselves (a refusal, a
    // preflight): the request passed no gate. A connection counts as unadmitted until one of
    // its answers is admitted, and one that is refused (status 400 or more) is closed after
    // it (see ServerOptions::max_unadmitted_per_peer).
    bool admitted = true;

    // What is sent as the body: `shared_body` when set, else `body`.
    std::string_view bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

    // Replaces every header of that name (compared without regard to case).
    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }

    static Response text(int status, std::string body);  // text/plain; charset=utf-8
    static Response from(Answer answer);                 // application/json
    static Response from(Rejection rejection);           // text/plain; charset=utf-8
};

// Runs on a thread of the blocking pool, never on the server's I/O threads, so it may block.
using Handler = std::function<Response(Request&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";  // an IP address: "0.0.0.0", "127.0.0.1", "::"
    std::uint16_t port = 0;          // 0: any free port
    // One is enough: handlers run on the blocking pool, and every further thread costs
    // wake-ups to share what one thread has queued.
    std::size_t io_threads = 1;
    // A client gets this long to send a request's line and headers, and at most this many bytes of them.
    std::chrono::seconds header_timeout{60};
    std::size_t max_header_bytes = 64 * 1024;
    // Connections of one peer address that may wait at once with a request head not yet
    // finished (a new connection counts from its accept); beyond it they are closed, unless
    // their first read, soon after the accept, brings a whole head.
    std::size_t max_unfinished_heads_per_peer = 32;
    // Connections of one peer address that may be open at once without an admitted answer (a
    // new connection counts from its accept); beyond it a new one is closed at once.
    std::size_t max_unadmitted_per_peer = 16;
    // Descriptors kept for the machine's own connections (from 127.0.0.1 or ::1): a connection
    // from any other peer is closed at once when it takes one of the last this many below the
    // process's limit. The machine's own are bound by neither this nor the one above.
    std::size_t reserved_descriptors = 64;
};

// The HTTP and WebSocket server. Every request is handed to the handler on the blocking
// pool; the answer goes back on the connection's I/O thread. A HEAD request's answer is sent
// without its body, with the length the body would have.
class Server {
public:
    // Binds and listens; the error's text is the system's (address in use, ...).
    static Result<std::unique_ptr<Server>> bind(const ServerOptions& options, Handler handler);
    virtual ~Server() = default;

    virtual std::uint16_t port() const = 0;  // the port actually bound
    // Accepts and serves until stop(); blocks the calling thread.
    virtual void run() = 0;
    // Ends run(); open connections are dropped. Any thread may call it.
    virtual void stop() = 0;
};

}  // namespace tarvenix::web
