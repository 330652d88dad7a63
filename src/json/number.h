// The number form of the JSON texts the program writes: the shortest decimal text that reads
// back to the same value, always with a point or an exponent (45.0, 0.0, 1e16, 1.5e-7).
#pragma once

#include <cstddef>
#include <string>

namespace tarvenix::json {

// How the exponent form writes a positive exponent: bare (1e16), the form of every JSON text
// the program writes, or with its sign (1e+16), the form of the configuration in JSON.
enum class ExponentSign { NegativeOnly, Always };

// Room enough for any number write_number writes: "-2.2250738585072014e-308" and less.
inline constexpr std::size_t kMaxNumberLength = 32;

// Plain decimal for exponents from -5 to 15, exponent form (no leading zeros) outside; NaN
// and the infinities are written as null.
void append_number(std::string& out, double value, ExponentSign sign = ExponentSign::NegativeOnly);
// The same with the shortest digits that read back to the same 32-bit value.
void append_number(std::string& out, float value, ExponentSign sign = ExponentSign::NegativeOnly);

// The same into `out`, which has room for kMaxNumberLength characters; returns the end.
char* write_number(char* out, double value, ExponentSign sign = ExponentSign::NegativeOnly);
char* write_number(char* out, float value, ExponentSign sign = ExponentSign::NegativeOnly);

std::string format_number(double value);

}  // namespace tarvenix::json
