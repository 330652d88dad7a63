/*
 * The input is first made valid UTF-8, then decoded in one pass, each code point either escaped or
 * copied unchanged between the quotes.
 */
#include "common/debug_text.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

namespace tarvenix {
namespace {

// Invisible, and so escaped: every Other and Separator category except the plain space.
bool printable(UChar32 c) {
    // Tested first, since the plain space is itself a U_SPACE_SEPARATOR; a no-break space (U+00A0)
    // still gets escaped.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_GENERAL_OTHER_TYPES:  // unassigned
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

}  // namespace

std::string debug_text(std::string_view text) {
    std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::lossy(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    int32_t length = static_cast<int32_t>(valid.size());
    // U8_NEXT advances i, so start to i spans the bytes of one code point.
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Quote and backslash count as printable, so they must be caught before that test.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (printable(c)) {
            out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace tarvenix
