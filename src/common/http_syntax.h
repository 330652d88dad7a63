// What HTTP allows in a header, for the server's answers and the client's requests alike: a
// name that is not a token or a value that holds a line break could split the message.
#pragma once

#include <string_view>

namespace tarvenix::http_syntax {

// A character of a token: a letter or digit of ASCII, or one of !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header name, a method, a media type's parts: one token or more.
constexpr bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// A value that stays on its header's line: no CR, LF or NUL.
constexpr bool is_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tarvenix::http_syntax
