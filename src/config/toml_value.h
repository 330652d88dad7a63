// A parsed TOML document as a plain tree, tables kept in the order their keys first appear.
// The one place that knows the TOML library; the configuration reader works on this tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvenix::config {

struct TomlValue {
    enum class Type { Table, Array, String, Integer, Float, Boolean, DateTime };

    Type type = Type::Table;
    std::string text;                                        // String
    std::int64_t integer = 0;                                // Integer
    double number = 0;                                       // Float
    bool boolean = false;                                    // Boolean
    std::vector<std::pair<std::string, TomlValue>> entries;  // Table
    std::vector<TomlValue> elements;                         // Array, and the tables of an array of tables
    // Where the value (or a table's header) starts, from 1; 0 for the root table.
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The reader recurses once per level of nesting and slows with depth: texts beyond these
// limits are refused before it sees them.
inline constexpr std::size_t kMaxTomlBytes = 1 << 20;
inline constexpr int kMaxTomlDepth = 128;  // arrays and inline tables, one inside the other

// Errors: the reader's message without any quoted text of the document, then
// " at line L column C"; "the file is larger than 1 MiB"; "arrays and inline tables nest
// deeper than 128 levels at line L column C" (the bracket that opens level 129).
Result<TomlValue> parse_toml(std::string_view text);

}  // namespace tarvenix::config
