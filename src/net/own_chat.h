// The program's requests to its own chat route: the scheduler's trigger, the heartbeat's
// alert and the delegate and cron_run tools post a chat message to /api/chat on 127.0.0.1 at
// the port this process's web server actually listens on, with this process's own credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tarvenix::net {

// The port this process's web server listens on: set by the server once it listens, 0 while
// none listens. One per process, made by the daemon, which every poster refers to.
class OwnWebPort {
public:
    void set(std::uint16_t port) { port_.store(port, std::memory_order_release); }
    std::uint16_t get() const { return port_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint16_t> port_{0};
};

// The header of the program's own requests and its value: 32 random bytes in hex, made at
// the first use and kept only in this process's memory. The web server lets a request from
// loopback that carries it past the password and its throttle, so these posts neither meet
// a guesser's wait nor depend on which configuration file holds the password. Empty when no
// random bytes could be had; then the posts go with the password alone.
inline constexpr std::string_view kOwnRequestHeader = "X-Tarvenix-Own-Request";
const std::string& own_request_credential();

struct OwnChatPost {
    const OwnWebPort* server = nullptr;  // null: no server of this process listens
    std::string agent;
    std::string message;
    // web_password of the global configuration; sent as Basic credentials when not empty.
    std::optional<std::string> password;
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none
};

// Posts {"agent", "message"} as JSON and answers the status (any status, read by the caller;
// 200 to 299 means the agent took the message). Fails with Kind::Connect and the text
// "The web server is not running in this process" when no server of this process listens.
HttpResult<int> post_own_chat(const OwnChatPost& post);
// The same post, answering the whole response, for callers that report a refusal's body.
HttpResult<Response> send_own_chat(const OwnChatPost& post);

}  // namespace tarvenix::net
