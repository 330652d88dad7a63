/*
 * Reads arguments out of a tool's JSON input and builds the schema objects that describe them. The
 * typed readers look a member up through argument() and then test its JSON type. Readers that
 * return a pointer point into the caller's input, which must outlive the pointer; the string
 * readers return copies.
 */
#include "tools/tool_args.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tarvenix::tools {

using Json = nlohmann::json;

std::string missing_argument(std::string_view name) { return fmt::format("Missing '{}' argument", name); }

const Json* argument(const Json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(name);
    // A member holding JSON null is still found: {"path": null} gives a non-null pointer, and the
    // type tests of the callers turn it down.
    return it == input.end() ? nullptr : &*it;
}

Result<std::string> required_string(const Json& input, std::string_view name) {
    // The temporary text lives until the inner call returns, and that call copies it into the
    // error, so passing it as a view leaves nothing dangling.
    return required_string(input, name, missing_argument(name));
}

Result<std::string> required_string(const Json& input, std::string_view name, std::string_view error) {
    const Json* v = argument(input, name);
    if (!v || !v->is_string()) return fail(std::string(error));
    return v->get<std::string>();
}

Result<const Json*> required_object(const Json& input, std::string_view name) {
    const Json* v = argument(input, name);
    if (!v || !v->is_object()) return fail(missing_argument(name));
    return v;
}

std::optional<std::string> optional_string(const Json& input, std::string_view name) {
    const Json* v = argument(input, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const Json* optional_object(const Json& input, std::string_view name) {
    const Json* v = argument(input, name);
    return v && v->is_object() ? v : nullptr;
}

const Json* optional_array(const Json& input, std::string_view name) {
    const Json* v = argument(input, name);
    return v && v->is_array() ? v : nullptr;
}

namespace schema {

Json object(Json properties, std::initializer_list<std::string_view> required) {
    Json s = {{"type", "object"}, {"properties", std::move(properties)}};
    if (required.size() > 0) {
        Json names = Json::array();
        for (auto n : required) names.push_back(std::string(n));
        s["required"] = std::move(names);
    }
    return s;
}

Json property(std::string_view type) { return {{"type", std::string(type)}}; }

Json property(std::string_view type, std::string_view description) {
    return {{"type", std::string(type)}, {"description", std::string(description)}};
}

Json array_of(Json items, std::string_view description) {
    // array_of(property("string"), "Paths") gives {"description": "Paths", "items": {"type":
    // "string"}, "type": "array"}.
    Json s = property("array", description);
    s["items"] = std::move(items);
    return s;
}

}  // namespace schema
}  // namespace tarvenix::tools
