// The `proxy_config` tool: sets HTTP_PROXY and HTTPS_PROXY for the running program, which
// child processes started afterwards inherit and the program's own HTTP clients use.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class ProxyConfigTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kProxyConfig.name; }
    std::string_view description() const override { return builtin::kProxyConfig.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kProxyConfig.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
