// Test clients that talk to a server byte by byte: a bare TCP connection that can read HTTP/1.x
// answers, and a minimal RFC 6455 WebSocket client on top of it. Every wait is bounded by the
// time-out given; failures to connect or send throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvenix::testing {

struct RawResponse {
    int status = 0;
    std::string status_line;  // "HTTP/1.1 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of header `name` (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
    // Connects to `host` (an IP literal) on `port`, from the local address `source` when one
    // is given (another loopback address, to stand for a second machine).
    explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Sends whatever part of `bytes` the peer takes before it closes; false when it closed first.
    bool try_send(std::string_view bytes);

    // One HTTP/1.x answer: head, then a Content-Length body (none after a HEAD request, or
    // when the answer has no Content-Length). Nullopt when the connection closed or the time
    // ran out first.
    std::optional<RawResponse> read_response(std::chrono::milliseconds timeout, bool head_request = false);
    // Exactly `n` bytes, or nullopt.
    std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds timeout);
    // True when the peer closes (or resets) the connection within `timeout`; what arrived
    // before is dropped.
    bool closed_within(std::chrono::milliseconds timeout);

private:
    enum class Fill { Data, Closed, Timeout };
    Fill fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;  // received, not yet consumed
};

class WsClient {
public:
    struct Frame {
        int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
        std::string payload;
    };

    // The RFC's sample key, whose accept value is known without hashing here.
    static constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
    static constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

    // Connects and sends the opening handshake for `path` with `extra_headers` ("Name: value\r\n"...).
    WsClient(std::uint16_t port, std::string_view path, std::string_view extra_headers = {});

    // The server's answer to the handshake.
    std::optional<RawResponse> read_handshake(std::chrono::milliseconds timeout);
    // The next frame (unfragmented, as the server sends them), or nullopt when the connection
    // closed or the time ran out.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout);

    void send_frame(int opcode, std::string_view payload);  // masked, as a client must
    void send_text(std::string_view text) { send_frame(1, text); }
    void send_ping(std::string_view payload) { send_frame(9, payload); }
    void send_close(std::uint16_t code = 1000);

    RawConnection& connection() { return conn_; }

private:
    RawConnection conn_;
};

}  // namespace tarvenix::testing
