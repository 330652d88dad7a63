/*
 * Builds the two text forms of an event, compact JSON and the debug notation, from a single
 * description of each variant. An overload of fields hands the variant's members to an emit
 * callable one by one and returns the variant's name, and visit_fields picks the overload for the
 * alternative held. serialize and debug_form differ in the emit they pass, so a field added to an
 * overload, reordered or masked there changes both forms alike.
 */
#include "events/event.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/secret_mask.h"
#include "json/writer.h"
#include "common/utf8.h"
#include "events/secret_output.h"

namespace tarvenix::events {
namespace {

using Json = nlohmann::json;

// Each variant's name and fields, in declaration order. `emit` takes (name, text) or (name, json).
template <typename Emit>
std::string_view fields(const Event::TaskStart& e, Emit& emit) {
    emit("agent", e.agent);
    emit("task", e.task);
    return "TaskStart";
}
template <typename Emit>
std::string_view fields(const Event::TaskProgress& e, Emit& emit) {
    emit("agent", e.agent);
    emit("chunk", e.chunk);
    return "TaskProgress";
}
template <typename Emit>
std::string_view fields(const Event::ToolExecuted& e, Emit& emit) {
    // A deciphered credential never leaves the process in an event's text.
    bool secret = e.tool == kSecretOutputTool;
    emit("agent", e.agent);
    emit("tool", e.tool);
    emit("input", e.input);
    // The choice is made before emit sees the value, so both text forms carry the mask. The
    // event's own output member stays as it was.
    emit("output", secret ? SECRET_MASK : std::string_view(e.output));
    return "ToolExecuted";
}
template <typename Emit>
std::string_view fields(const Event::ApprovalNeeded& e, Emit& emit) {
    emit("agent", e.agent);
    emit("context", e.context);
    emit("id", e.id);
    return "ApprovalNeeded";
}
template <typename Emit>
std::string_view fields(const Event::Error& e, Emit& emit) {
    emit("agent", e.agent);
    emit("error", e.error);
    return "Error";
}
template <typename Emit>
std::string_view fields(const Event::TaskEnd& e, Emit& emit) {
    emit("agent", e.agent);
    emit("result", e.result);
    return "TaskEnd";
}
template <typename Emit>
std::string_view fields(const Event::Custom& e, Emit& emit) {
    emit("agent", e.agent);
    emit("event_name", e.event_name);
    emit("payload", e.payload);
    return "Custom";
}

// A new alternative in Variant needs its own fields overload, or this visit does not compile. The
// returned view points at a string literal, so it outlives the event.
template <typename Emit>
std::string_view visit_fields(const Event::Variant& v, Emit& emit) {
    return std::visit([&](const auto& e) { return fields(e, emit); }, v);
}

// An emit that discards what it gets, for callers that want only the variant's name.
struct NoFields {
    template <typename T>
    void operator()(std::string_view, const T&) const {}
};


}  // namespace

const std::string& Event::agent() const {
    // The spelled-out return type matters: a plain lambda would deduce std::string by value, and
    // the method would return a reference to a dead temporary.
    return std::visit([](const auto& e) -> const std::string& { return e.agent; }, value);
}

std::string_view Event::variant_name() const {
    NoFields none;
    return visit_fields(value, none);
}

std::string Event::serialize() const {
    std::string body;
    auto emit = [&](std::string_view name, const auto& v) {
        // An empty body marks the first field, which opens the object; later ones get a comma.
        // This relies on every overload emitting at least one field. TaskStart with agent A and
        // task t ends as {"TaskStart":{"agent":"A","task":"t"}}.
        body += body.empty() ? '{' : ',';
        body += '"';
        body += name;  // field names are plain ASCII
        body += "\":";
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) {
            body += json::dump(v);
        } else {
            json::append_string(body, v);
        }
    };
    std::string_view name = visit_fields(value, emit);
    body += '}';
    return fmt::format("{{\"{}\":{}}}", name, body);
}

std::string Event::debug_form() const {
    std::string body;
    auto emit = [&](std::string_view name, const auto& v) {
        if (!body.empty()) body += ", ";
        body += name;
        body += ": ";
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) {
            body += debug_json(v);
        } else {
            body += debug_text(v);
        }
    };
    std::string_view name = visit_fields(value, emit);
    return fmt::format("{} {{ {} }}", name, body);
}

// Recurses into arrays and objects, so the depth of the value is the depth of the calls.
// {"b":[1,true],"a":null} gives Object {"a": Null, "b": Array [Number(1), Bool(true)]}, with keys
// in the sorted order the library stores them in.
std::string debug_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "Null";
        case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "Number(" + json::dump(value) + ")";
        case Json::value_t::string: return "String(" + debug_text(value.get_ref<const std::string&>()) + ")";
        case Json::value_t::array: {
            std::string out = "Array [";
            for (size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ", ";
                out += debug_json(value[i]);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += debug_text(key) + ": " + debug_json(member);
            }
            return out + "}";
        }
        // Neither kind has a JSON text of its own, so both leave the switch and read as Null.
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    return "Null";
}

}  // namespace tarvenix::events
