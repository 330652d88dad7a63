#include "events/event_bus.h"

#include <exception>
#include <string>

#include "common/log.h"

namespace tarvenix::events {

void EventBus::push_callback(std::unique_ptr<EventCallback> callback) {
    if (callback) callbacks_.push_back(std::move(callback));
}

void EventBus::publish(Event event) const {
    for (const auto& callback : callbacks_) {
        // Neither an error nor an exception of one receiver may keep the event from the others.
        // Said only at debug level: a console that cannot be written would say it for every event.
        try {
            if (auto done = callback->on_event(event); !done) {
                log::get("tarvenix::events")->debug("An event receiver failed: {}", done.error().message());
            }
        } catch (const std::exception& e) {
            log::get("tarvenix::events")->debug("An event receiver failed: {}", e.what());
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
