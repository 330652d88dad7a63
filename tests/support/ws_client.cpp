/*
 * Talks HTTP and WebSocket over a plain TCP socket, so a test controls the bytes sent and sees the
 * bytes received. fill() reads from the socket into pending_, and the reading methods take what
 * they need from its front, leaving the rest for the next call. WsClient builds on this: its
 * constructor sends the upgrade request, read_handshake() must then take the response, and only
 * after that does the stream hold frames for read_frame().
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvenix::testing {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Takes the reason from errno, so it has to run before any other call that could change it.
std::runtime_error os_failure(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) return v;
    }
    return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, const std::string& host, const std::string& source) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("not an IP address: " + host);
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw os_failure("socket");
    if (!source.empty()) {
        // The port stays 0, so the system picks one. The source is an IPv4 address and therefore
        // fits only an IPv4 host.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            // A constructor that throws runs no destructor, so the socket is closed here, after
            // errno has been turned into text.
            auto failure = os_failure("bind");
            ::close(fd_);
            throw failure;
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        auto failure = os_failure("connect");
        ::close(fd_);
        throw failure;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::try_send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void RawConnection::send(std::string_view bytes) {
    if (!try_send(bytes)) throw os_failure("send");
}

// Makes one successful read at most. The time left is worked out again on each round, so
// interrupted calls do not extend the deadline; less than a whole millisecond left counts as a
// timeout.
RawConnection::Fill RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fill::Timeout;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Fill::Timeout;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly end (0) and an error such as a reset both count as closed.
        if (n <= 0) return Fill::Closed;
        pending_.append(buf, static_cast<size_t>(n));
        return Fill::Data;
    }
}

// On failure the bytes that did arrive stay in pending_. With n 0, or enough bytes already there,
// it succeeds without looking at the socket or the time.
std::optional<std::string> RawConnection::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < n) {
        if (fill(deadline) != Fill::Data) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout, bool head_request) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (fill(deadline) != Fill::Data) return std::nullopt;
    }
    std::string head = pending_.substr(0, end);
    // The blank line goes too, so pending_ now starts with the body or whatever follows the head.
    pending_.erase(0, end + 4);

    RawResponse r;
    size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12; a shorter line has no
    // room for one.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        // The head was cut before its last line end, so the final header finds npos here, is still
        // stored, and ends the loop.
        line_end = head.find("\r\n", start);
        std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    // The answer to a HEAD request may carry a Content-Length without a body, and waiting for one
    // would run into the timeout.
    if (head_request) return r;
    if (auto length = r.header("Content-Length")) {
        // The body gets only the time the head left over. Without a Content-Length no body is
        // read, and its bytes would stay in pending_.
        auto body = read_exactly(std::stoul(*length), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
        if (!body) return std::nullopt;
        r.body = std::move(*body);
    }
    return r;
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        switch (fill(deadline)) {
            case Fill::Closed: return true;
            case Fill::Timeout: return false;
            // Data that arrives before the close is thrown away, so nothing can be read from this
            // connection afterwards.
            case Fill::Data: pending_.clear(); break;
        }
    }
}

// Each line in extra_headers must end in CRLF itself, as the blank line that closes the head
// follows it directly.
WsClient::WsClient(std::uint16_t port, std::string_view path, std::string_view extra_headers) : conn_(port) {
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                          std::string(kKey) + "\r\n" + std::string(extra_headers) + "\r\n";
    conn_.send(request);
}

std::optional<RawResponse> WsClient::read_handshake(std::chrono::milliseconds timeout) {
    // Reading stops after the head, so frames the server sent right behind it stay buffered for
    // read_frame().
    return conn_.read_response(timeout, /*head_request=*/true);
}

// Reads header, extended length and payload in turn, each with the full timeout, so a slow frame
// can take up to three times as long. The final-fragment and mask bits are ignored: fragments come
// back one by one, and the payload is returned as received.
std::optional<WsClient::Frame> WsClient::read_frame(std::chrono::milliseconds timeout) {
    auto head = conn_.read_exactly(2, timeout);
    if (!head) return std::nullopt;
    Frame f;
    f.opcode = static_cast<unsigned char>((*head)[0]) & 0x0f;
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length == 126 || length == 127) {
        auto extended = conn_.read_exactly(length == 126 ? 2 : 8, timeout);
        if (!extended) return std::nullopt;
        length = 0;
        // Lengths are big-endian: the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
        for (char c : *extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    auto payload = conn_.read_exactly(static_cast<size_t>(length), timeout);
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    return f;
}

// Sends the payload as one final, masked frame. The high bit of the first byte marks it final;
// that of the second says it is masked, as the protocol demands of clients. 125 bytes fit the
// short length, 126 to 65535 take two more bytes, and longer payloads take eight. For 300 bytes
// the second byte is 0xfe, followed by 0x01 0x2c.
void WsClient::send_frame(int opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // The key repeats every four bytes: a leading 'H' (0x48) goes out as 0x48 ^ 0x37 = 0x7f.
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    conn_.send(frame);
}

// The code goes first byte high: 1000 is sent as 0x03 0xe8. This neither waits for the peer's
// answer nor closes the socket; opcode 8 is the close frame.
void WsClient::send_close(std::uint16_t code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    send_frame(8, payload);
}

}  // namespace tarvenix::testing
