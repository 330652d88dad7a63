// Shows an agent's progress and answer in the terminal.
#pragma once

#include <cstdio>
#include <string>

#include "events/event_bus.h"

namespace tarvenix::main {

// What the printer writes for one event; empty for the events it does not show.
std::string terminal_text(const events::Event& event);

class TerminalEventCallback final : public events::EventCallback {
public:
    explicit TerminalEventCallback(std::FILE* out = stdout) : out_(out) {}
    Status on_event(const events::Event& event) override;

private:
    std::FILE* out_;
};

}  // namespace tarvenix::main
