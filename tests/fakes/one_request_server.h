// Accepts one connection on 127.0.0.1, keeps the raw request it carries (the head and
// Content-Length bytes of body) and answers "ok", or the raw bytes it was given, then closes. For what the fake HTTP server's parser does
// not show: a GET's body, a header whose value is empty.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace tarvenix::testing {

class OneRequestServer {
public:
    OneRequestServer();
    explicit OneRequestServer(std::string raw_answer);
    ~OneRequestServer();  // waits for the one request
    OneRequestServer(const OneRequestServer&) = delete;
    OneRequestServer& operator=(const OneRequestServer&) = delete;

    std::string url(std::string_view path) const;
    // Waits for the one request.
    std::string received();

private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string answer_;
    std::string data_;
};

}  // namespace tarvenix::testing
