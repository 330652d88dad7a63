// The `event_callback` tool: lets the model raise a custom event on the bus it was built with.
#pragma once

#include <memory>

#include "events/event_bus.h"
#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class EventCallbackTool final : public Tool {
public:
    explicit EventCallbackTool(std::shared_ptr<const events::EventBus> event_bus) : event_bus_(std::move(event_bus)) {}

    std::string_view name() const override { return builtin::kEventCallback.name; }
    std::string_view description() const override { return builtin::kEventCallback.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kEventCallback.requires_approval; }
    // Publishes one Custom event and waits until every callback had it; never fails.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::shared_ptr<const events::EventBus> event_bus_;
};

}  // namespace tarvenix::tools
