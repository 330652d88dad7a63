// Writes JSON text, compact or pretty, with the program's one string and number form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/number.h"

namespace tarvenix::json {

// A JSON string: quotation mark and backslash escaped, \b \f \n \r \t, every other character
// below U+0020 as \u00xx in lower case; solidus, DEL and non-ASCII text unchanged. Bytes that
// are not UTF-8 become U+FFFD, so the text written is always valid.
void append_string(std::string& out, std::string_view text);

// Appends one JSON value, token by token, to a string it does not own.
// Pretty: two spaces of indentation per level, one member or element per line, ": " after a
// key, "[]" and "{}" for empty containers. Compact: no white space at all.
class Writer {
public:
    enum class Style { Compact, Pretty };

    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    void number(double value);
    void number(float value);
    void string(std::string_view value);
    // An array of numbers, as begin_array, number() for each and end_array would write it.
    void numbers(std::span<const float> values);
    // The exponent form of the numbers written from here on; returns the one before.
    ExponentSign set_exponent_sign(ExponentSign sign) { return std::exchange(exponent_sign_, sign); }

    void begin_object();
    void key(std::string_view key);  // the value follows
    void end_object();
    void begin_array();
    void end_array();

    // A value already written as JSON text by a writer of this style at this depth.
    void raw(std::string_view text);

    // A free JSON value: object keys in the value's own (ascending) order.
    void value(const nlohmann::json& value);
    // Any type the reader and writer know (defined in record.h).
    template <typename T>
    void value(const T& value);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void new_line();

    std::string& out_;
    Style style_;
    std::vector<std::uint32_t> counts_;  // members written so far, per open container
    bool after_key_ = false;
    ExponentSign exponent_sign_ = ExponentSign::NegativeOnly;
};

// A free JSON value as text, in the program's one string and number form.
std::string dump(const nlohmann::json& value, Writer::Style style = Writer::Style::Compact);

}  // namespace tarvenix::json
