// The `pushover` tool: a push notification through the Pushover messages API, with the keys
// the agent gives in its input.
#pragma once

#include <string>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

inline constexpr std::string_view kPushoverHost = "https://api.pushover.net";

class PushoverTool final : public Tool {
public:
    // `host`: where the API is reached; a fake in tests.
    explicit PushoverTool(std::string host = std::string(kPushoverHost)) : host_(std::move(host)) {}

    std::string_view name() const override { return builtin::kPushover.name; }
    std::string_view description() const override { return builtin::kPushover.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kPushover.requires_approval; }
    // One POST, no retry and no time-out. A 2xx status is success and its body is not read;
    // any other status fails with the body of the answer.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::string host_;
};

}  // namespace tarvenix::tools
