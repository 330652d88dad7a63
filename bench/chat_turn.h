// One chat turn through a started daemon's HTTP API: the message posted to /api/chat, then its
// events read on /api/events/ws up to its TaskEnd.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/ws_client.h"

namespace chat_turn {

struct ChatTurns {
    std::uint16_t port = 0;
    std::unique_ptr<tarvenix::testing::WsClient> events;

    // Subscribes to the events; false when the stream does not open.
    bool open(std::uint16_t daemon_port) {
        using namespace std::chrono_literals;
        port = daemon_port;
        events = std::make_unique<tarvenix::testing::WsClient>(port, "/api/events/ws");
        return events->read_handshake(10s).has_value();
    }

    // False when the post is refused or no TaskEnd comes within `wait` of the event before it.
    bool turn(std::chrono::milliseconds wait) {
        using namespace std::chrono_literals;
        {
            tarvenix::testing::RawConnection c(port);
            const std::string body = R"({"message":"add two and two","agent":"Alpha","session_id":"bench"})";
            c.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
            auto answer = c.read_response(10s);
            if (!answer || answer->status != 200) return false;
        }
        for (;;) {
            auto frame = events->read_frame(wait);
            if (!frame) return false;
            if (frame->payload.starts_with(R"({"TaskEnd")")) return true;
        }
    }
};

}  // namespace chat_turn
