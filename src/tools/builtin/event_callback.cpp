#include "tools/builtin/event_callback.h"

#include <nlohmann/json.hpp>

namespace tarvenix::tools {

nlohmann::json EventCallbackTool::parameters() const {
    return {{"type", "object"},
            {"properties",
             {{"event_name", {{"type", "string"}, {"description", "The name of the custom event to trigger"}}},
              {"payload", {{"type", "object"}, {"description", "The JSON payload to send with the event"}}}}},
            {"required", {"event_name", "payload"}}};
}

Result<std::string> EventCallbackTool::execute(nlohmann::json input) const {
    std::string event_name = "custom_event";
    nlohmann::json payload;  // null unless the input has one
    if (input.is_object()) {
        if (auto it = input.find("event_name"); it != input.end() && it->is_string())
            event_name = it->get<std::string>();
        if (auto it = input.find("payload"); it != input.end()) payload = std::move(*it);
    }
    // The event names no caller: `_agent_context` is not read, and a tool knows no turn, so the
    // event carries no session either.
    if (event_bus_) {
        event_bus_->publish(events::Event{events::Event::Custom{"Agent", std::move(event_name), std::move(payload)}});
    }
    return "Event successfully published to configured callbacks.";
}

}  // namespace tarvenix::tools
