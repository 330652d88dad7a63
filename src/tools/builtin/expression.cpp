/*
 * Evaluates an arithmetic expression in stages and turns a double back into plain decimal text.
 * The tokenizer tracks whether an operand or an operator may come next, which is what tells a sign
 * from a binary plus or minus. The postfix stage reorders token indices rather than tokens, writes
 * each call's argument count back into the token list and checks that the operands balance. The
 * evaluator then runs that order over a stack of doubles and relies on those checks instead of
 * testing the stack itself. A failure in one stage ends the evaluation with its message.
 */
#include "tools/builtin/expression.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <numbers>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace tarvenix::tools {
namespace {

// Three stages: text to tokens (parse errors), tokens to postfix order (RPN errors), and
// evaluation (unknown names, bad calls). Error indices refer to the token list.

enum class Kind { Number, Name, Call, LeftParen, RightParen, Comma, Binary, Unary };

// The name is a view into the expression text, so tokens must not outlive that text. Fields that
// do not belong to a token's kind keep their defaults.
struct Token {
    Kind kind = Kind::Number;
    double number = 0;
    std::string_view name;  // Name, Call
    char op = 0;            // Binary, Unary
    size_t args = 0;        // Call: its argument count, known once its ')' is seen
};

Token token(Kind kind) {
    Token t;
    t.kind = kind;
    return t;
}
Token number_token(double v) {
    Token t;
    t.number = v;
    return t;
}
Token name_token(Kind kind, std::string_view name) {
    Token t = token(kind);
    t.name = name;
    return t;
}
Token op_token(Kind kind, char op) {
    Token t = token(kind);
    t.op = op;
    return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// strtod in the "C" locale, whatever locale the process runs in; overflow gives infinity.
double read_double(const std::string& literal) {
    // Created on the first call and kept for the life of the process. Under a locale with a
    // decimal comma, plain strtod would stop at the point and read 2.5 as 2.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(literal.c_str(), nullptr, c_locale);
}

// The end of the number literal starting at `i`: digits with an optional fraction, then an
// optional exponent that is only taken when digits follow it.
size_t number_end(std::string_view s, size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    // The point needs no digit after it, so "2." is a whole literal. A literal that begins with
    // the point gets here only when a digit follows, which the tokenizer checks.
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // A second index looks ahead, so that i moves only once an exponent digit is found: 2e3 is
        // taken whole, while 2e+ ends after the 2 and the tokenizer then refuses the e at byte 1.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

// want_operand is true at the start and after an operator, a sign, a comma or an opening
// parenthesis; it is false after a number, a name or a closing parenthesis. No multiplication is
// implied: in 2pi the p stands where an operator is needed, so the text fails at byte 1.
Result<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    bool want_operand = true;
    long depth = 0;  // open parentheses; below zero the postfix stage reports the stray ')'
    size_t i = 0;
    for (;;) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i == s.size()) break;
        char c = s[i];
        if (want_operand) {
            if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
                size_t end = number_end(s, i);
                out.push_back(number_token(read_double(std::string(s.substr(i, end - i)))));
                i = end;
                want_operand = false;
                continue;
            }
            // A sign leaves want_operand true, so signs can be chained: in 2--3 the first minus is
            // binary and the second unary, which gives 5.
            if (c == '+' || c == '-') {
                out.push_back(op_token(Kind::Unary, c));
                ++i;
                continue;
            }
            if (c == '(') {
                out.push_back(token(Kind::LeftParen));
                ++depth;
                ++i;
                continue;
            }
            // Only a parenthesis right after a call may close without an operand, so f() passes
            // here while () and max(1,) are refused.
            if (c == ')' && !out.empty() && out.back().kind == Kind::Call) {  // empty argument list
                out.push_back(token(Kind::RightParen));
                --depth;
                ++i;
                want_operand = false;
                continue;
            }
            if (is_name_start(c)) {
                size_t end = i;
                while (end < s.size() && is_name_char(s[end])) ++end;
                std::string_view name = s.substr(i, end - i);
                size_t next = end;
                while (next < s.size() && is_space(s[next])) ++next;
                // The call token stands for its opening parenthesis too, so no LeftParen follows
                // it and depth is raised here. want_operand stays true for the first argument.
                if (next < s.size() && s[next] == '(') {
                    out.push_back(name_token(Kind::Call, name));
                    ++depth;
                    i = next + 1;
                } else {
                    out.push_back(name_token(Kind::Name, name));
                    i = end;
                    want_operand = false;
                }
                continue;
            }
        } else {
            if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^') {
                out.push_back(op_token(Kind::Binary, c));
                ++i;
                want_operand = true;
                continue;
            }
            if (c == ')') {
                out.push_back(token(Kind::RightParen));
                --depth;
                ++i;
                continue;
            }
            if (c == ',') {
                out.push_back(token(Kind::Comma));
                ++i;
                want_operand = true;
                continue;
            }
        }
        return fail(fmt::format("Parse error: Unexpected token at byte {}.", i));
    }
    // This also refuses an empty or blank text, so the later stages have at least one value to
    // work on.
    if (want_operand) return fail("Parse error: Missing argument at the end of expression.");
    if (depth == 1) return fail("Parse error: Missing 1 right parenthesis.");
    if (depth > 1) return fail(fmt::format("Parse error: Missing {} right parentheses.", depth));
    return out;
}

// A higher number binds tighter. A sign ranks between ^ and *, so -2^2 is -(2^2) = -4, while -7%3
// is (-7)%3 = -1. The default is binary plus and minus.
int precedence(const Token& t) {
    if (t.kind == Kind::Unary) return 3;
    switch (t.op) {
        case '^': return 4;
        case '*':
        case '/':
        case '%': return 2;
        default: return 1;
    }
}

bool is_operator(const Token& t) { return t.kind == Kind::Binary || t.kind == Kind::Unary; }
bool opens(const Token& t) { return t.kind == Kind::LeftParen || t.kind == Kind::Call; }

// Shunting-yard: the token indices in postfix order. Calls get their argument counts.
Result<std::vector<size_t>> to_postfix(std::vector<Token>& tokens) {
    std::vector<size_t> out, stack;
    // Counted under the index of the call's own token, so nested calls do not mix: in
    // max(1,min(2,3)) each call gets one comma.
    std::vector<size_t> commas(tokens.size(), 0);  // per open Call
    out.reserve(tokens.size());
    // Stops at the innermost open parenthesis or call and leaves it on the stack for the code
    // below to inspect.
    auto pop_operators = [&] {
        while (!stack.empty() && is_operator(tokens[stack.back()])) {
            out.push_back(stack.back());
            stack.pop_back();
        }
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        Token& t = tokens[i];
        switch (t.kind) {
            case Kind::Number:
            case Kind::Name: out.push_back(i); break;
            case Kind::Unary:  // a prefix sign has no left operand, so it pops nothing
            case Kind::LeftParen:
            case Kind::Call: stack.push_back(i); break;
            case Kind::Binary: {
                int p = precedence(t);
                bool right = t.op == '^';
                // Waiting operators that bind at least as tightly go out first, which groups 8-3-2
                // as (8-3)-2 = 3. A ^ leaves an equal one waiting, so 2^3^2 is 2^(3^2) = 512. In
                // 2^-1 the sign lies above the ^ and goes out before it, giving 0.5.
                while (!stack.empty() && is_operator(tokens[stack.back()])) {
                    int q = precedence(tokens[stack.back()]);
                    if (q < p || (q == p && right)) break;
                    out.push_back(stack.back());
                    stack.pop_back();
                }
                stack.push_back(i);
                break;
            }
            case Kind::Comma:
                pop_operators();
                // A comma is valid only directly inside a call. In max((1,2)) the plain
                // parenthesis is on top of the stack, so the comma fails at token 3.
                if (stack.empty() || tokens[stack.back()].kind != Kind::Call)
                    return fail(fmt::format("RPN error: Unexpected comma at token {}", i));
                ++commas[stack.back()];
                break;
            case Kind::RightParen: {
                pop_operators();
                if (stack.empty()) return fail(fmt::format("RPN error: Mismatched right parenthesis at token {}.", i));
                size_t open = stack.back();
                stack.pop_back();
                if (tokens[open].kind == Kind::Call) {
                    // f() and f(x) both have no comma; they differ in whether the closing
                    // parenthesis is the very next token. max(1,2) has one comma and gets 2.
                    tokens[open].args = (i == open + 1) ? 0 : commas[open] + 1;
                    out.push_back(open);
                }
                break;
            }
        }
    }
    while (!stack.empty()) {
        if (opens(tokens[stack.back()]))
            return fail(fmt::format("RPN error: Mismatched left parenthesis at token {}.", stack.back()));
        out.push_back(stack.back());
        stack.pop_back();
    }

    // Every operator and call must find its operands, and one value must remain.
    size_t depth = 0;
    // Replays the order with a count in place of values: a token takes what it needs and leaves
    // one result, so 2 3 + goes 1, 2, 1. The evaluator reads its stack unchecked and depends on
    // this pass.
    for (size_t i : out) {
        const Token& t = tokens[i];
        size_t need = t.kind == Kind::Binary ? 2 : t.kind == Kind::Unary ? 1 : t.kind == Kind::Call ? t.args : 0;
        if (depth < need) return fail(fmt::format("RPN error: Missing operands at token {}", i));
        depth = depth - need + 1;
    }
    if (depth > 1) return fail("RPN error: Too many operands left at the end of expression.");
    return out;
}

// Names must match exactly, in lower case. A function name without parentheses ends up here too,
// so sqrt alone is an unknown variable.
Result<double> constant(std::string_view name) {
    if (name == "pi") return std::numbers::pi;
    if (name == "e") return std::numbers::e;
    return fail(fmt::format("Evaluation error: unknown variable `{}`.", name));
}

// Zero and NaN come back unchanged, so -0 keeps its sign.
double signum(double x) {
    if (std::isnan(x) || x == 0) return x;
    return x > 0 ? 1.0 : -1.0;
}

using Unary = double (*)(double);

// A new row is enough to add a one-argument function, since call() searches the table and checks
// the argument count for every row.
struct UnaryFunction {
    std::string_view name;
    Unary fn;
};

// Lambdas without captures convert to plain function pointers and settle which overload of the std
// function is meant. round takes halves away from zero: round(2.5) is 3 and round(-2.5) is -3.
const UnaryFunction kUnaryFunctions[] = {
    {"sqrt", [](double x) { return std::sqrt(x); }},   {"exp", [](double x) { return std::exp(x); }},
    {"ln", [](double x) { return std::log(x); }},      {"abs", [](double x) { return std::fabs(x); }},
    {"sin", [](double x) { return std::sin(x); }},     {"cos", [](double x) { return std::cos(x); }},
    {"tan", [](double x) { return std::tan(x); }},     {"asin", [](double x) { return std::asin(x); }},
    {"acos", [](double x) { return std::acos(x); }},   {"atan", [](double x) { return std::atan(x); }},
    {"sinh", [](double x) { return std::sinh(x); }},   {"cosh", [](double x) { return std::cosh(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},   {"asinh", [](double x) { return std::asinh(x); }},
    {"acosh", [](double x) { return std::acosh(x); }}, {"atanh", [](double x) { return std::atanh(x); }},
    {"floor", [](double x) { return std::floor(x); }}, {"ceil", [](double x) { return std::ceil(x); }},
    {"round", [](double x) { return std::round(x); }}, {"signum", signum},
};

// `args` are the call's arguments in order.
Result<double> call(std::string_view name, std::span<const double> args) {
    auto call_error = [&](std::string_view what) {
        return fail(fmt::format("Evaluation error: function `{}`: {}", name, what));
    };
    for (const auto& f : kUnaryFunctions) {
        if (f.name != name) continue;
        if (args.size() != 1) return call_error("Expected 1 arguments");
        return f.fn(args[0]);
    }
    if (name == "atan2") {
        if (args.size() != 2) return call_error("Expected 2 arguments");
        return std::atan2(args[0], args[1]);
    }
    if (name == "max" || name == "min") {
        if (args.empty()) return call_error("Too few arguments");
        double v = args[0];
        // fmax and fmin pass over a NaN when the other value is a number, so max(0/0,1) is 1; the
        // result is NaN only if every argument is.
        for (double a : args.subspan(1)) v = name == "max" ? std::fmax(v, a) : std::fmin(v, a);
        return v;
    }
    return call_error("Unknown function");
}

// a is the left operand. fmod works on fractions and takes the sign of the left operand: 5.5%2 is
// 1.5 and 7%-3 is 1. The default is ^.
double apply(char op, double a, double b) {
    switch (op) {
        case '+': return a + b;
        case '-': return a - b;
        case '*': return a * b;
        case '/': return a / b;
        case '%': return std::fmod(a, b);
        default: return std::pow(a, b);
    }
}

}  // namespace

// Names are looked up while the order runs, so a wrong one is reported only once the whole text
// has parsed: foo+ gives a parse error, foo+1 an unknown variable.
Result<double> evaluate_expression(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return fail(tokens.error());
    auto order = to_postfix(*tokens);
    if (!order) return fail(order.error());

    std::vector<double> stack;
    stack.reserve(order->size());
    for (size_t i : *order) {
        const Token& t = (*tokens)[i];
        switch (t.kind) {
            case Kind::Number: stack.push_back(t.number); break;
            case Kind::Name: {
                auto v = constant(t.name);
                if (!v) return v;
                stack.push_back(*v);
                break;
            }
            case Kind::Unary:
                // A plus sign leaves the value as it is.
                if (t.op == '-') stack.back() = -stack.back();
                break;
            case Kind::Binary: {
                // The right operand was pushed last and comes off first; swapped, 8-3 would become
                // 3-8.
                double b = stack.back();
                stack.pop_back();
                stack.back() = apply(t.op, stack.back(), b);
                break;
            }
            case Kind::Call: {
                // The arguments are the top values, already in written order. The span points into
                // the stack, so the stack may change only after call() returns. With 5, 1, 2 on
                // the stack and max taking two, first is 1 and the stack ends as 5, 2.
                size_t first = stack.size() - t.args;
                auto v = call(t.name, std::span<const double>(stack).subspan(first));
                if (!v) return v;
                stack.resize(first);
                stack.push_back(*v);
                break;
            }
            // Parentheses and commas are not put into the postfix order.
            default: break;
        }
    }
    return stack.back();
}

std::string format_number(double value) {
    // NaN and infinities have no digits or exponent to take apart, so they must leave before the
    // conversion.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits, written out with zeros in place of an exponent:
    // 1e300 is "1" and 300 zeros, not the binary value's exact decimal expansion.
    char buf[32];
    // The longest result has a sign, 17 digits, a point and an exponent such as e-308, 24
    // characters in all, so it fits the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is skipped together with the e.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    long point = exponent + 1L;  // digits before the decimal point
    long n = static_cast<long>(digits.size());
    // 0.05 is 5e-02, so point is -1 and one zero goes between "0." and the 5. 1500 is 1.5e+03, so
    // point is 4 and the digits 15 get two zeros. 2.5 has point 1 within two digits and is split
    // there.
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= n) {
        out += digits + std::string(static_cast<size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace tarvenix::tools
