// The progress records of agent work, with the JSON form browsers receive and the debug
// form the console prints.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/debug_text.h"

namespace tarvenix::events {

struct Event {
    // Every variant names its agent first; field order is the order of both text forms.
    struct TaskStart {
        std::string agent;
        std::string task;
    };
    struct TaskProgress {
        std::string agent;
        std::string chunk;
    };
    struct ToolExecuted {
        std::string agent;
        std::string tool;
        nlohmann::json input;
        std::string output;
    };
    struct ApprovalNeeded {
        std::string agent;
        std::string context;
        std::string id;  // the request an answer must name
    };
    struct Error {
        std::string agent;
        std::string error;
    };
    struct TaskEnd {
        std::string agent;
        std::string result;
    };
    struct Custom {
        std::string agent;
        std::string event_name;
        nlohmann::json payload;
    };
    using Variant = std::variant<TaskStart, TaskProgress, ToolExecuted, ApprovalNeeded, Error, TaskEnd, Custom>;

    Event(Variant v, std::string session = {}) : value(std::move(v)), session_id(std::move(session)) {}

    Variant value;
    // The session of the turn that published the event, so that a waiting channel can tell
    // its own answer; empty when the publisher has no session. Not part of either text form.
    std::string session_id;

    const std::string& agent() const;
    // "TaskStart", "ToolExecuted", ...
    std::string_view variant_name() const;

    // Compact JSON: {"Variant":{"agent":...,...}} with embedded values' members sorted.
    std::string serialize() const;
    // Variant { agent: "Alpha", field: value }.
    std::string debug_form() const;
};

// The debug notation of a JSON value: Null, Bool(true), Number(1), String("x"), Array [..], Object {..}.
std::string debug_json(const nlohmann::json& value);
using tarvenix::debug_text;

}  // namespace tarvenix::events
