/*
 * Writes floating-point values as JSON text. One template takes the shortest digits and the
 * exponent from std::to_chars and lays them out as a whole number, a fraction or an exponent form;
 * the public functions differ in value type and destination. No terminating null is written, so
 * the returned end pointer is the only mark of the length.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvenix::json {
namespace {

// The value type decides the digits: 0.1f gives 0.1, but widened to double first it would give
// 0.10000000149011612.
template <typename F>
char* write_float(char* out, F value, ExponentSign sign) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    // signbit also catches negative zero, which a comparison with 0 would miss; it is written as
    // -0.0.
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    // The shortest round-trip digits in scientific form, d[.ddd]e±XX, reshaped in place.
    char sci[48];
    char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    char* e_at = static_cast<char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    char digits[32];
    digits[0] = sci[0];
    std::size_t n = 1;
    if (e_at - sci > 1) {  // "d.ddd"
        // Leaves out the first digit and the point: "1.25e+02" has its 'e' at 4, so two digits
        // follow and n becomes 3.
        std::size_t rest = static_cast<std::size_t>(e_at - sci - 2);
        std::memcpy(digits + 1, sci + 2, rest);
        n += rest;
    }
    const char* e = e_at + 1;
    bool negative = *e == '-';
    if (*e == '-' || *e == '+') ++e;
    int exponent = 0;
    for (; e < end; ++e) exponent = exponent * 10 + (*e - '0');
    if (negative) exponent = -exponent;

    int last = static_cast<int>(n) - 1;
    if (exponent >= -5 && exponent <= 15) {
        // No digit falls behind the point: 1.5e3 has digits 15 and last 1, so two zeros are added,
        // giving 1500.0.
        if (exponent >= last) {
            std::memcpy(out, digits, n);
            out += n;
            std::size_t zeros = static_cast<std::size_t>(exponent - last);
            std::memset(out, '0', zeros);
            out += zeros;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        if (exponent >= 0) {
            // Digits 125 with exponent 1 put two before the point: 12.5.
            std::size_t whole = static_cast<std::size_t>(exponent) + 1;
            std::memcpy(out, digits, whole);
            out += whole;
            *out++ = '.';
            std::memcpy(out, digits + whole, n - whole);
            return out + (n - whole);
        }
        // Digits 15 with exponent -3 need two zeros after the point: 0.0015.
        std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', zeros);
        out += zeros;
        std::memcpy(out, digits, n);
        return out + n;
    }
    *out++ = digits[0];
    // A single digit takes no point, hence 1e16.
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, n - 1);
        out += n - 1;
    }
    *out++ = 'e';
    if (exponent > 0 && sign == ExponentSign::Always) *out++ = '+';
    // Writing the exponent as an int drops the padding of the scientific form: e-07 becomes e-7.
    return std::to_chars(out, out + 8, exponent).ptr;
}

}  // namespace

char* write_number(char* out, double value, ExponentSign sign) { return write_float(out, value, sign); }
char* write_number(char* out, float value, ExponentSign sign) { return write_float(out, value, sign); }

void append_number(std::string& out, double value, ExponentSign sign) {
    char buf[kMaxNumberLength];
    out.append(buf, write_number(buf, value, sign));
}

void append_number(std::string& out, float value, ExponentSign sign) {
    char buf[kMaxNumberLength];
    out.append(buf, write_number(buf, value, sign));
}

std::string format_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

}  // namespace tarvenix::json
