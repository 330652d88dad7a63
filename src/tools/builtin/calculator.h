// The `calculator` tool: evaluates an arithmetic expression and answers the number as text.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class CalculatorTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kCalculator.name; }
    std::string_view description() const override { return builtin::kCalculator.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCalculator.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
