// UTF-8 helpers: validity, lossy decoding and cutting at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvenix::utf8 {

bool is_valid(std::string_view s);

// For invalid text, the decoder's description of the first fault:
// "invalid utf-8 sequence of 1 bytes from index 2", "incomplete utf-8 byte sequence from index 5".
std::string describe_error(std::string_view s);

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, size_t max_bytes);

// Number of characters (code points) of valid UTF-8 text.
size_t char_count(std::string_view s);

// The first `n` characters of valid UTF-8 text.
std::string_view take_chars(std::string_view s, size_t n);

void append_code_point(std::string& out, char32_t cp);

}  // namespace tarvenix::utf8
