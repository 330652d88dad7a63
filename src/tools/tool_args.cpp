#include "tools/tool_args.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tarvenix::tools {

using nlohmann::json;

std::string missing_argument(std::string_view name) { return fmt::format("Missing '{}' argument", name); }

const json* argument(const json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(name);
    return it == input.end() ? nullptr : &*it;
}

Result<std::string> required_string(const json& input, std::string_view name) {
    return required_string(input, name, missing_argument(name));
}

Result<std::string> required_string(const json& input, std::string_view name, std::string_view error) {
    const json* v = argument(input, name);
    if (!v || !v->is_string()) return fail(std::string(error));
    return v->get<std::string>();
}

Result<const json*> required_object(const json& input, std::string_view name) {
    const json* v = argument(input, name);
    if (!v || !v->is_object()) return fail(missing_argument(name));
    return v;
}

std::optional<std::string> optional_string(const json& input, std::string_view name) {
    const json* v = argument(input, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const json* optional_object(const json& input, std::string_view name) {
    const json* v = argument(input, name);
    return v && v->is_object() ? v : nullptr;
}

const json* optional_array(const json& input, std::string_view name) {
    const json* v = argument(input, name);
    return v && v->is_array() ? v : nullptr;
}

namespace schema {

json object(json properties, std::initializer_list<std::string_view> required) {
    json s = {{"type", "object"}, {"properties", std::move(properties)}};
    if (required.size() > 0) {
        json names = json::array();
        for (auto n : required) names.push_back(std::string(n));
        s["required"] = std::move(names);
    }
    return s;
}

json property(std::string_view type) { return {{"type", std::string(type)}}; }

json property(std::string_view type, std::string_view description) {
    return {{"type", std::string(type)}, {"description", std::string(description)}};
}

json array_of(json items, std::string_view description) {
    json s = property("array", description);
    s["items"] = std::move(items);
    return s;
}

}  // namespace schema
}  // namespace tarvenix::tools
