// The calculator's arithmetic: expressions in double precision with + - * / % ^, unary signs,
// parentheses, the constants pi and e and a fixed set of functions.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::tools {

// The value of `text`, or the evaluator's message: "Parse error: ...", "RPN error: ..." or
// "Evaluation error: ...". Division by zero and domain errors give infinities or NaN.
Result<double> evaluate_expression(std::string_view text);

// The shortest decimal text that reads back as `value`, never in exponent form:
// "8", "2.5", "0.30000000000000004", "-0", "inf", "-inf", "NaN".
std::string format_number(double value);

}  // namespace tarvenix::tools
