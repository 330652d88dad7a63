// The event stream to browsers: GET /api/events/ws upgrades to a WebSocket, and each
// connection gets every event published after it subscribed as one compact JSON text frame.
// An open stream holds no thread: each event is queued on its socket as it is published, as
// one frame written once and shared by every stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "events/event.h"
#include "web/http.h"
#include "web/router.h"

namespace tarvenix::web {

// The frame of one event: its JSON with the secret tool's output masked; none when it
// cannot be written.
std::optional<std::string> event_frame(const events::Event& event);

// The WebSocket upgrade checks in order, then 101 with the stream task; a refusal answers
// in plain text. Only event_tx of the state is kept.
Response events_ws_handler(const AppState& state, RouteInput& input);

// Subscribes and returns; from then on each event published is queued on the socket, on the
// publisher's thread, until a send fails, the client closes or the channel closes, and then
// the receiver and the socket are let go. A client that does not keep up loses its oldest
// frames, beyond as many as the channel holds, and is closed once its socket holds more
// bytes than it may (kWebSocketHeldBytes). The sender is let go once subscribed, so that the
// last sender going away ends the stream.
void stream_events_ws(std::shared_ptr<WebSocket> ws, BroadcastSender<events::Event> event_tx);

}  // namespace tarvenix::web
