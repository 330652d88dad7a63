// The event stream to browsers: GET /api/events/ws upgrades to a WebSocket, and one task per
// connection copies every event published after it subscribed as one compact JSON text frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "events/event.h"
#include "web/http.h"
#include "web/router.h"

namespace tarvenix::web {

// How long the task waits for an event before it looks whether the client closed: a few
// wake-ups a second on an idle connection.
inline constexpr std::chrono::milliseconds kEventPollInterval{250};

// The frame of one event: its JSON with the secret tool's output masked; none when it
// cannot be written.
std::optional<std::string> event_frame(const events::Event& event);

// The WebSocket upgrade checks in order, then 101 with the stream task; a refusal answers
// in plain text. Only event_tx of the state is kept.
Response events_ws_handler(const AppState& state, RouteInput& input);

// Subscribes, then sends each event until a send fails, the client closes or the channel
// closes. A receiver that fell behind goes on with the oldest event still held. The sender
// is let go once subscribed, so that the last sender going away ends the task.
void stream_events_ws(std::shared_ptr<WebSocket> ws, BroadcastSender<events::Event> event_tx);

}  // namespace tarvenix::web
