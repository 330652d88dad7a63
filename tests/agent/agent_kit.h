// What the agent's tests share: an event callback that records what it receives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/event_bus.h"
#include "tools/tool_registry.h"

namespace tarvenix::testing {

class RecordingCallback final : public events::EventCallback {
public:
    struct Log {
        mutable std::mutex mutex;  // guards events
        std::vector<events::Event> events;
    };

    explicit RecordingCallback(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    Status on_event(const events::Event& event) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(event);
        return {};
    }

private:
    std::shared_ptr<Log> log_;
};

// A bus whose one callback records into the returned log.
struct RecordedBus {
    std::shared_ptr<const events::EventBus> bus;
    std::shared_ptr<RecordingCallback::Log> log;

    static RecordedBus make() {
        auto log = std::make_shared<RecordingCallback::Log>();
        auto bus = std::make_shared<events::EventBus>();
        bus->push_callback(std::make_unique<RecordingCallback>(log));
        return {std::move(bus), std::move(log)};
    }
    std::vector<events::Event> events() const {
        std::lock_guard lock(log->mutex);
        return log->events;
    }
    // Each event's JSON form, with its session after a bar: {"TaskEnd":{...}}|web_default
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.serialize() + "|" + e.session_id);
        return out;
    }
};

inline std::shared_ptr<tools::ToolRegistry> empty_registry() {
    return std::make_shared<tools::ToolRegistry>(
        [] { return Result<std::vector<db::CustomTool>>(std::vector<db::CustomTool>{}); });
}

}  // namespace tarvenix::testing
