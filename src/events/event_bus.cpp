#include "events/event_bus.h"

#include <exception>
#include <string>

namespace tarvenix::events {

void EventBus::push_callback(std::unique_ptr<EventCallback> callback) {
    if (callback) callbacks_.push_back(std::move(callback));
}

void EventBus::publish(Event event) const {
    for (const auto& callback : callbacks_) {
        // Neither an error nor an exception of one receiver may keep the event from the others.
        try {
            (void)callback->on_event(event);
        } catch (const std::exception&) {
        }
    }
}

Status ConsoleEventCallback::on_event(const Event& event) {
    std::string line = "[EventPublisher] " + event.debug_form() + "\n";
    // One fwrite under the stream's own lock, so lines of concurrent publishers never mix.
    ::flockfile(out_);
    bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
    if (!written) std::clearerr(out_);
    ::funlockfile(out_);
    if (!written) return fail("Failed to write the event to the console");
    return {};
}

}  // namespace tarvenix::events
