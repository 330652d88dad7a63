/*
 * A plain socket server on its own thread: the constructor binds and listens, serve() reads one
 * request and writes the prepared answer, and received() joins the thread before handing out the
 * bytes. That join is the only synchronisation on data_.
 */
#include "fakes/one_request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ascii.h"

namespace tarvenix::testing {

OneRequestServer::OneRequestServer()
    : OneRequestServer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") {}

OneRequestServer::OneRequestServer(std::string raw_answer) : answer_(std::move(raw_answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port was left at zero, so the system picked a free one, which is read back here.
    port_ = ntohs(addr.sin_port);
    // Started after listen(), so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

OneRequestServer::~OneRequestServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

std::string OneRequestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string OneRequestServer::received() {
    if (thread_.joinable()) thread_.join();
    return data_;
}

void OneRequestServer::serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || data_.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data_.append(buf, static_cast<size_t>(n));
        auto end = data_.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            std::string head = ascii::lowered(data_.substr(0, end));
            auto at = head.find("content-length:");
            // The total size to wait for: head, four bytes of blank line, then the body. A head of
            // 60 bytes with "Content-Length: 5" gives 60 + 4 + 5 = 69. Without that header the
            // request ends at the blank line.
            want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
        }
    }
    (void)!::write(c, answer_.data(), answer_.size());
    ::close(c);
}

}  // namespace tarvenix::testing
