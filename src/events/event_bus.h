// The event bus: an ordered list of callbacks that each published event is handed to, one
// after the other, in the publisher's thread. Built, filled, then shared and never changed.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "common/error.h"
#include "events/event.h"

namespace tarvenix::events {

// One receiver of events. May be called for two events at once from different publishers.
class EventCallback {
public:
    virtual ~EventCallback() = default;
    // The event belongs to the bus; a callback that keeps it copies it.
    virtual Status on_event(const Event& event) = 0;
};

class EventBus {
public:
    // Only while the bus is being built, before it is shared.
    void push_callback(std::unique_ptr<EventCallback> callback);

    // Hands the event to every callback in order, each finishing before the next starts.
    // A callback's failure is dropped and the walk goes on; the publisher learns nothing.
    void publish(Event event) const;

private:
    std::vector<std::unique_ptr<EventCallback>> callbacks_;
};

// Prints "[EventPublisher] " and the event's debug form as one line.
class ConsoleEventCallback final : public EventCallback {
public:
    // `out` is standard output but for tests.
    explicit ConsoleEventCallback(std::FILE* out = stdout) : out_(out) {}
    Status on_event(const Event& event) override;

private:
    std::FILE* out_;
};

}  // namespace tarvenix::events
