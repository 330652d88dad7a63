/*
 * Turns the JSON input into one net::Request and hands it to send_for_text, whose text or error
 * becomes the tool's answer. The checks run in a fixed order: method present, url present, method
 * allowed. The first one that fails is the one reported, and nothing is sent until all three have
 * passed.
 */
#include "tools/builtin/http_request.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "tools/builtin/passthrough_http.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// Feeds both the schema's enum and the check in execute, so a method added here is offered and
// accepted together.
constexpr std::array<std::string_view, 4> kMethods = {"GET", "POST", "PUT", "DELETE"};

}  // namespace

nlohmann::json HttpRequestTool::parameters() const {
    return schema::object(
        {
            {"method", {{"type", "string"}, {"enum", kMethods}}},
            {"url", schema::property("string")},
            {"headers", schema::property("object", "JSON object of header fields.")},
            {"body", schema::property("string", "Raw string request body.")},
        },
        {"method", "url"});
}

Result<std::string> HttpRequestTool::execute(nlohmann::json input) const {
    auto method = required_string(input, "method");
    if (!method) return fail(method.error());
    auto url = required_string(input, "url");
    if (!url) return fail(url.error());
    // Exact words only: "get" is not GET.
    if (std::ranges::find(kMethods, *method) == kMethods.end()) return fail("Unsupported HTTP method");

    net::Request request;
    request.method = *method;
    request.url = *url;
    if (const auto* headers = optional_object(input, "headers")) {
        for (const auto& [field, value] : headers->items()) {
            // Entries with a number, boolean, null or nested value are passed over without an
            // error: {"A": "1", "B": 2} sends only A.
            if (value.is_string()) request.header(field, value.get<std::string>());
        }
    }
    if (auto body = optional_string(input, "body")) request.body = std::move(*body);
    return send_for_text(request);
}

}  // namespace tarvenix::tools
