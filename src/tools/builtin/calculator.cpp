/*
 * Checks the expression argument, passes it to evaluate_expression and turns the number into text;
 * parsing and arithmetic happen there.
 */
#include "tools/builtin/calculator.h"

#include <nlohmann/json.hpp>

#include "tools/builtin/expression.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {

nlohmann::json CalculatorTool::parameters() const {
    return schema::object({{"expression", schema::property("string", "The mathematical expression to evaluate")}},
                          {"expression"});
}

Result<std::string> CalculatorTool::execute(nlohmann::json input) const {
    auto expression = required_string(input, "expression", "Missing expression string");
    if (!expression) return fail(expression.error());
    auto value = evaluate_expression(*expression);
    // The prefix marks errors of the evaluation itself; a missing argument keeps the text given
    // above.
    if (!value) return fail(value.error().prefixed("Math evaluation error: "));
    return format_number(*value);
}

}  // namespace tarvenix::tools
