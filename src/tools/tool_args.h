// What every built-in tool shares: reading its arguments from the input object with the
// common error texts, and building its parameter schema.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarvenix::tools {

// "Missing 'name' argument".
std::string missing_argument(std::string_view name);

// The argument `name` of an object input, or null; an input that is not an object has none.
const nlohmann::json* argument(const nlohmann::json& input, std::string_view name);

// Required arguments: absent or of another JSON type ends the call with "Missing 'name'
// argument", or with `error` where the tool's own text differs.
Result<std::string> required_string(const nlohmann::json& input, std::string_view name);
Result<std::string> required_string(const nlohmann::json& input, std::string_view name, std::string_view error);
Result<const nlohmann::json*> required_object(const nlohmann::json& input, std::string_view name);

// Optional arguments: absent or of another JSON type counts as absent.
std::optional<std::string> optional_string(const nlohmann::json& input, std::string_view name);
const nlohmann::json* optional_object(const nlohmann::json& input, std::string_view name);
const nlohmann::json* optional_array(const nlohmann::json& input, std::string_view name);

namespace schema {

// {"properties": ..., "required": [...], "type": "object"}; no "required" key when none is.
nlohmann::json object(nlohmann::json properties, std::initializer_list<std::string_view> required = {});
// {"type": type} and {"description": ..., "type": type}.
nlohmann::json property(std::string_view type);
nlohmann::json property(std::string_view type, std::string_view description);
// An array argument whose elements follow `items`.
nlohmann::json array_of(nlohmann::json items, std::string_view description);

}  // namespace schema
}  // namespace tarvenix::tools
