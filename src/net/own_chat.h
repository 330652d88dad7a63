// The program's requests to its own chat route: the scheduler's trigger, the heartbeat's
// alert and the delegate and cron_run tools post a chat message to /api/chat on 127.0.0.1 at
// the port this process's web server actually listens on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace tarvenix::net {

// Set by the web server once it listens; 0 while no server of this process listens.
void set_own_web_port(std::uint16_t port);
std::uint16_t own_web_port();

struct OwnChatPost {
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
