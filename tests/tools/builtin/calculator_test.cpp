/*
 * Runs the calculator tool over a table of expressions, comparing its answer text or its error
 * message, and pins the schema it publishes.
 */
#include "tools/builtin/calculator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

TEST(CalculatorTool, AnswersTheValueOrThePrefixedEvaluatorMessage) {
    struct Case {
        Json input;
        bool ok;
        std::string want;
    };
    // Division by zero is an answer, the text "inf". Each failure has the same prefix, then the
    // stage that failed: parse, evaluation or RPN.
    const Case cases[] = {
        {Json{{"expression", "2 + 2 * 3"}, {"_agent_context", "Beta"}}, true, "8"},
        {Json{{"expression", "1 / 0"}}, true, "inf"},
        {Json{{"expression", "2 +"}}, false,
         "Math evaluation error: Parse error: Missing argument at the end of expression."},
        {Json{{"expression", "x + 1"}}, false, "Math evaluation error: Evaluation error: unknown variable `x`."},
        {Json{{"expression", "1, 2"}}, false, "Math evaluation error: RPN error: Unexpected comma at token 1"},
    };
    CalculatorTool tool;
    for (const auto& c : cases) {
        auto result = tool.execute(c.input);
        // This must stop the test on a mismatch, because the next line reads the value or the
        // error by c.ok, not by what the result holds.
        ASSERT_EQ(result.has_value(), c.ok) << c.input.dump();
        EXPECT_EQ(c.ok ? *result : result.error().message(), c.want);
    }
}

TEST(CalculatorTool, Schema) {
    CalculatorTool tool;
    EXPECT_EQ(tool.parameters().dump(),
              R"({"properties":{"expression":{"description":"The mathematical expression to evaluate",)"
              R"("type":"string"}},"required":["expression"],"type":"object"})");
    EXPECT_EQ(tool.name(), "calculator");
    EXPECT_FALSE(tool.requires_approval());
}

}  // namespace
}  // namespace tarvenix::tools
