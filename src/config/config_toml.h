// The TOML text of a configuration file, as written; the reader is Config::deserialize_toml.
#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tarvenix::config {

// One "key = value" line per present root field in field order, an empty line, "[heartbeat]"
// and its lines; keys, order and what the reader requires come from config_json.h.
// Texts are written exactly as the record holds them: callers that store a file pass the
// secret settings already enciphered. Fails for a jitter_seconds beyond the TOML integer
// range and for text that is not UTF-8.
Result<std::string> format_toml(const Config& config);

// A float in TOML: 10.0, 0.01, 1e-7 as 0.0000001, nan, inf, -inf.
std::string format_toml_float(double value);

}  // namespace tarvenix::config
