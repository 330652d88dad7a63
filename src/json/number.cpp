#include "json/number.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tarvenix::json {
namespace {

template <typename F>
void append_float(std::string& out, F value, ExponentSign sign) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // The shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string_view s(buf, static_cast<size_t>(end - buf));
    size_t e_at = s.find('e');
    char digits[32];
    size_t n = 0;
    for (char c : s.substr(0, e_at)) {
        if (c != '.') digits[n++] = c;
    }
    std::string_view e = s.substr(e_at + 1);
    bool negative = e[0] == '-';
    if (e[0] == '-' || e[0] == '+') e.remove_prefix(1);
    int exponent = 0;
    std::from_chars(e.data(), e.data() + e.size(), exponent);
    if (negative) exponent = -exponent;

    std::string_view d(digits, n);
    int last = static_cast<int>(n) - 1;
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= last) {
            out += d;
            out.append(static_cast<size_t>(exponent - last), '0');
            out += ".0";
        } else if (exponent >= 0) {
            out += d.substr(0, static_cast<size_t>(exponent) + 1);
            out += '.';
            out += d.substr(static_cast<size_t>(exponent) + 1);
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += d;
        }
        return;
    }
    out += d[0];
    if (n > 1) {
        out += '.';
        out += d.substr(1);
    }
    out += 'e';
    if (exponent > 0 && sign == ExponentSign::Always) out += '+';
    out += std::to_string(exponent);
}

}  // namespace

void append_number(std::string& out, double value, ExponentSign sign) { append_float(out, value, sign); }
void append_number(std::string& out, float value, ExponentSign sign) { append_float(out, value, sign); }

std::string format_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

}  // namespace tarvenix::json
