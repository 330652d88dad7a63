// Unicode case mapping and white space of UTF-8 text, through ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::unicode {

// Full case mappings, independent of any locale (one character may become several, a final
// sigma becomes ς, ß becomes SS). Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// `s` without the characters of the White_Space property at both ends. Stops at the
// first invalid sequence from either side.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of White_Space characters, empty pieces dropped. An invalid
// sequence is not white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// Every character of `s` is a letter or digit (ASCII, the Alphabetic property, or a numeric
// category Nd, Nl, No), "-" or "_". False for invalid UTF-8; true for the empty text.
bool is_name_text(std::string_view s);

}  // namespace tarvenix::unicode
