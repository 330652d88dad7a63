/*
 * Pins what the expression evaluator answers, compared as text. The first test sends each input
 * through a helper that turns a computed value into digits with format_number and a failure into
 * its message, so one string comparison covers both outcomes. The second test hands doubles
 * straight to format_number, which helps tell a wrong digit from a wrong calculation. Rows share
 * no state, so their order carries no meaning beyond the grouping.
 */
#include "tools/builtin/expression.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

// The value text of `text`, or its error message.
std::string evaluate(std::string_view text) {
    // A value passes through format_number, so an expected string depends on both the calculation
    // and the formatting. Overflow, division by zero and NaN arrive here as values, not as errors.
    auto v = evaluate_expression(text);
    return v ? format_number(*v) : v.error().message();
}

TEST(Expression, EvaluatesAndReportsErrors) {
    struct Case {
        std::string_view in;
        // Owns its text because some rows build it at run time: a view of "1" + std::string(301,
        // '0') would point into a temporary that is gone before the loop runs.
        std::string want;
    };
    // Several rows would give another number under the wrong grouping: 2^3^2 is 2^(3^2) = 2^9 =
    // 512, where grouping from the left gives 64, and 8 - 3 - 2 is 3, where grouping from the
    // right gives 7. Positions in messages count from zero: in "2 $ 3" the "$" is byte 2, and in
    // "1 + 2)" the parenthesis is token 3, after 1, + and 2.
    const Case cases[] = {
        // precedence and grouping
        {"2 + 2 * 3", "8"},
        {"(2 + 2) * 3", "12"},
        {"10 / 4", "2.5"},
        {"8 - 3 - 2", "3"},
        {"64 / 4 / 2", "8"},
        {"2^3^2", "512"},
        {"(2^3)^2", "64"},
        {"2 * 3 ^ 2", "18"},
        {"  1\t+\n2 ", "3"},
        // unary signs: below ^, above * / %
        {"-2^2", "-4"},
        {"(-2)^2", "4"},
        {"2^-1", "0.5"},
        {"2 * -3", "-6"},
        {"--3", "3"},
        {"+3 - -3", "6"},
        {"-2 * 3 + 1", "-5"},
        // remainder keeps the sign of the left operand
        {"7 % 3", "1"},
        {"-7 % 3", "-1"},
        {"7 % -3", "1"},
        {"5.5 % 2", "1.5"},
        // infinities and NaN instead of errors
        {"1 / 0", "inf"},
        {"-1 / 0", "-inf"},
        {"0 / 0", "NaN"},
        {"sqrt(-1)", "NaN"},
        {"ln(0)", "-inf"},
        {"1e999", "inf"},
        // number literals and forms
        {"0.1 + 0.2", "0.30000000000000004"},
        {"1e3", "1000"},
        {"2.5E-3", "0.0025"},
        {"1.5e+2", "150"},
        {".5", "0.5"},
        {"3.", "3"},
        {"1e-7", "0.0000001"},
        {"1e21", "1000000000000000000000"},
        {"1e300 * 10", "1" + std::string(301, '0')},
        {"-0", "-0"},
        {"0 * -1", "-0"},
        // constants and every function once
        {"pi", "3.141592653589793"},
        {"e", "2.718281828459045"},
        {"sqrt(16)", "4"},
        {"exp(0)", "1"},
        {"ln(e)", "1"},
        {"abs(-2.5)", "2.5"},
        {"sin(0)", "0"},
        {"cos(0)", "1"},
        {"tan(0)", "0"},
        {"asin(1) * 2", "3.141592653589793"},
        {"acos(1)", "0"},
        {"atan(1) * 4", "3.141592653589793"},
        {"sinh(0)", "0"},
        {"cosh(0)", "1"},
        {"tanh(0)", "0"},
        {"asinh(0)", "0"},
        {"acosh(1)", "0"},
        {"atanh(0)", "0"},
        {"floor(-2.5)", "-3"},
        {"ceil(-2.5)", "-2"},
        {"round(2.5)", "3"},
        {"round(-2.5)", "-3"},
        {"signum(-7) + signum(3)", "0"},
        {"signum(0)", "0"},
        {"atan2(1, 1) * 4", "3.141592653589793"},
        {"max(3, 7, 5)", "7"},
        {"min(4, -2, 8)", "-2"},
        {"max(1)", "1"},
        {"sqrt (4) + max(1, (2 + 3))", "7"},
        // parse errors
        {"2 +", "Parse error: Missing argument at the end of expression."},
        {"", "Parse error: Missing argument at the end of expression."},
        {"(1 + 2", "Parse error: Missing 1 right parenthesis."},
        {"((1", "Parse error: Missing 2 right parentheses."},
        {"max(1, 2", "Parse error: Missing 1 right parenthesis."},
        {"2 $ 3", "Parse error: Unexpected token at byte 2."},
        {"2 3", "Parse error: Unexpected token at byte 2."},
        {"2e", "Parse error: Unexpected token at byte 1."},
        {"()", "Parse error: Unexpected token at byte 1."},
        {"2 * * 3", "Parse error: Unexpected token at byte 4."},
        // errors of order
        {"1 + 2)", "RPN error: Mismatched right parenthesis at token 3."},
        {"1, 2", "RPN error: Unexpected comma at token 1"},
        {"(1, 2)", "RPN error: Unexpected comma at token 2"},
        // unknown names and calls that cannot be made
        {"x + 1", "Evaluation error: unknown variable `x`."},
        {"sqrt + 1", "Evaluation error: unknown variable `sqrt`."},
        {"foo(1)", "Evaluation error: function `foo`: Unknown function"},
        {"pi(2)", "Evaluation error: function `pi`: Unknown function"},
        {"sqrt(1, 2)", "Evaluation error: function `sqrt`: Expected 1 arguments"},
        {"atan2(1)", "Evaluation error: function `atan2`: Expected 2 arguments"},
        {"max()", "Evaluation error: function `max`: Too few arguments"},
    };
    // The input is streamed into the failure text because the rows have no names; EXPECT lets the
    // later rows still run.
    for (const auto& c : cases) EXPECT_EQ(evaluate(c.in), c.want) << c.in;
}

TEST(Expression, FormatsTheShortestFixedText) {
    struct Case {
        double in;
        std::string want;
    };
    // The sign survives on zero and infinity but not on NaN. 5e-324, the smallest positive double,
    // has its 5 in the 324th decimal place, hence 323 zeros before it.
    const Case cases[] = {
        {8.0, "8"},
        {-0.0, "-0"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.in), c.want) << c.in;
    // The largest double in full digits, and it reads back unchanged.
    std::string max = format_number(std::numeric_limits<double>::max());
    // The largest double is about 1.8e308, so its whole part has 308 + 1 = 309 digits, with no
    // exponent, point or fraction added.
    EXPECT_EQ(max.size(), 309u);
    // Exact equality is intended: the digits must lead back to the same double, and text that
    // rounded past it would make std::stod throw std::out_of_range.
    EXPECT_EQ(std::stod(max), std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace tarvenix::tools
