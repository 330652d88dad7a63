// Checking a tool input against the JSON Schema of the tool's arguments: draft 7, or draft 4
// or 6 when the schema's "$schema" names one of them. The one place that knows the validator.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarvenix::tools {

// The validator's messages about `input`, in the order it reports them; empty when the input
// conforms. Fails with the validator's message when `schema` cannot be prepared, and when a
// chain of its references never reaches a schema. `pattern` and the date and time formats are
// matched with ICU under a time and memory limit; hitting one is a message about the input.
Result<std::vector<std::string>> schema_violations(const nlohmann::json& schema, const nlohmann::json& input);

}  // namespace tarvenix::tools
