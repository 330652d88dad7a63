/*
 * Each proxy given is written to two places, the process environment and the value the network
 * code holds, so that child processes and the program's own clients agree. A setting missing from
 * the input is left as it was.
 */
#include "tools/builtin/proxy_config.h"

#include <nlohmann/json.hpp>

#include "net/proxy.h"
#include "platform/env.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// The environment cannot hold a NUL: the value would be cut short without a word.
Status set_proxy(std::string_view variable, const std::string& value, void (*set_process)(std::string)) {
    if (value.find('\0') != std::string::npos) {
        return fail(std::string("Cannot set ") + std::string(variable) + ": the value contains a NUL character");
    }
    // Both writes come after the check, so a refused value changes neither place.
    platform::env::set(variable, value);
    set_process(value);
    return {};
}

}  // namespace

nlohmann::json ProxyConfigTool::parameters() const {
    return schema::object({{"http_proxy", schema::property("string")}, {"https_proxy", schema::property("string")}});
}

Result<std::string> ProxyConfigTool::execute(nlohmann::json input) const {
    if (auto http = optional_string(input, "http_proxy")) {
        if (auto ok = set_proxy("HTTP_PROXY", *http, net::set_process_http_proxy); !ok) return fail(ok.error());
    }
    if (auto https = optional_string(input, "https_proxy")) {
        // The two settings are applied in turn, not as a unit: a NUL in https_proxy fails the call
        // with HTTP_PROXY already set.
        if (auto ok = set_proxy("HTTPS_PROXY", *https, net::set_process_https_proxy); !ok) return fail(ok.error());
    }
    return std::string("Proxy environments updated successfully.");
}

}  // namespace tarvenix::tools
