// The callback that feeds the event broadcast channel, from which the browsers' event stream
// and the chat channels read.
#pragma once

#include <cstddef>

#include "common/channel.h"
#include "events/event_bus.h"

namespace tarvenix::events {

// Room of the one event broadcast channel of the daemon.
inline constexpr size_t kEventChannelCapacity = 100;

class WsEventCallback final : public EventCallback {
public:
    explicit WsEventCallback(BroadcastSender<Event> sender) : sender_(std::move(sender)) {}
    // Puts a copy into the channel without waiting; with nobody subscribed it is dropped.
    Status on_event(const Event& event) override;

private:
    BroadcastSender<Event> sender_;
};

}  // namespace tarvenix::events
