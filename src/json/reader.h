// The strict JSON reader under every typed record and free value the program reads.
// Failures carry the exact message, the path of the failing value and the line and column
// where the reader stood; see ReadError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvenix::json {

struct ReadError {
    enum class Kind {
        Syntax,  // not well-formed JSON, nested too deep, a number beyond 64-bit floats
        Data,    // well-formed JSON that does not fit the type read
    };
    Kind kind = Kind::Syntax;
    std::string path;     // "config.heartbeat.enabled", "skill_ids[2]"; empty at the top level
    std::string message;  // "missing field `agent`"
    std::size_t line = 1;
    std::size_t column = 0;

    // "path: message at line L column C", without "path: " when the path is empty.
    std::string text() const;
};

// A JSON number as written: integers that fit stay integers, everything else is a double.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;    // Unsigned
    std::int64_t i = 0;     // Signed: written with a minus sign
    double f = 0;           // Float
    std::string_view text;  // the number's bytes in the input

    double as_double() const;
    float as_float() const;  // the float nearest to the written value
    // "integer `5`", "floating point `1.0`"
    std::string describe() const;
};

// A cursor over one JSON text. Reading functions return false after recording the failure;
// callers on the way out add the step of the path they were reading (in_key, in_index, ...).
class Reader {
public:
    // The 128th nested array or object is refused.
    static constexpr int kMaxDepth = 127;

    explicit Reader(std::string_view text) : text_(text) {}
    // A part of a larger text that stands inside `depth` containers of it.
    Reader(std::string_view text, int depth) : text_(text), depth_(depth) {}

    // The next byte after white space (blank, tab, line feed, carriage return), or -1 at the end.
    int peek();
    void advance() { ++pos_; }
    std::size_t position() const { return pos_; }
    bool at_end();  // only white space is left

    // At a quotation mark: the decoded string.
    bool read_string(std::string& out);
    // At '-' or a digit.
    bool read_number(Number& out);
    // The same, straight to the float nearest to the written value (Number::as_float).
    bool read_float(float& out);
    // The same as a double, the value Number::as_double gives, without the Number: an
    // embedding holds thousands of numbers.
    bool read_double(double& out);
    // At 't', 'f' or 'n': true, false or null; `out` is 1, 0 or -1.
    bool read_literal(int& out);
    // After begin_array(): the rest of the array, through its closing bracket. Each number
    // is appended to `out` as the float nearest to read_double's value; other elements are
    // well-formed values passed over. Fails where next_element, read_double or skip_value
    // would, with their failure.
    bool read_number_elements(std::vector<float>& out);
    // Any value, built into a free JSON value (objects keep the later of two equal keys).
    bool read_any(nlohmann::json& out);
    // Any well-formed value, thrown away; not counted against the nesting limit.
    bool skip_value();

    // Containers. begin_* consume the opening bracket (peeked before) and count one level.
    enum class Next { Item, End, Failed };
    bool begin_array();
    bool begin_object();
    // Before each element: `first` for the first. End consumes the closing bracket.
    Next next_element(bool first);
    // Before each member: reads its key, then expect_colon() before its value.
    Next next_key(bool first, std::string& key);
    bool expect_colon();
    void end_container() { --depth_; }

    // Failures. Syntax failures stand at the next byte, counting it (or at the end of input).
    bool fail_syntax(std::string_view message);
    bool fail_syntax_here(std::string_view message);  // at the current position
    bool fail_data(std::string message);              // at the current position
    bool fail_data_at(std::string message, std::size_t position);
    // "invalid type: <what stands next>, expected <expected>": reads scalars to name them.
    bool invalid_type(std::string_view expected);

    // Path steps, innermost first, added while a failure unwinds. Each returns false.
    bool in_key(std::string_view key);
    bool in_index(std::size_t index);
    bool in_unknown();  // a step the reader cannot name: shown as "?"

    ReadError take_error();

private:
    bool fail(ReadError::Kind kind, std::string message, std::size_t position);
    bool enter();
    bool read_escape(std::string* out);
    bool read_hex4(unsigned& out);
    bool read_string_into(std::string* out);  // null: check only
    bool skip_number();

    struct Step {
        enum class Kind { Key, Index, Unknown } kind;
        std::string key;
        std::size_t index = 0;
    };

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    ReadError::Kind error_kind_ = ReadError::Kind::Syntax;
    std::string error_message_;
    std::size_t error_pos_ = 0;
    std::vector<Step> steps_;  // innermost first
};

}  // namespace tarvenix::json
