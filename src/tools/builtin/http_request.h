// The `http_request` tool: one HTTP request of the agent's making (method, address, text
// headers, raw body), answered with the response body whatever its status.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class HttpRequestTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kHttpRequest.name; }
    std::string_view description() const override { return builtin::kHttpRequest.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kHttpRequest.requires_approval; }
    // A client of its own per call, without time-outs. Only the header entries whose values
    // are texts are sent; the body goes as it is, with no content type of the tool's own.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
