// The `composio` tool: runs a named action of the Composio actions API with the agent's
// argument object and key, answering the service's body whatever its status.
#pragma once

#include <string>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

inline constexpr std::string_view kComposioHost = "https://backend.composio.dev";

class ComposioTool final : public Tool {
public:
    // `host`: where the API is reached; a fake in tests.
    explicit ComposioTool(std::string host = std::string(kComposioHost)) : host_(std::move(host)) {}

    std::string_view name() const override { return builtin::kComposio.name; }
    std::string_view description() const override { return builtin::kComposio.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kComposio.requires_approval; }
    // POSTs `parameters` to /v1/actions/<action>, the action percent-encoded as one path
    // segment so that no action names another path. No retry, no time-out.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::string host_;
};

}  // namespace tarvenix::tools
