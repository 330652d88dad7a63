/*
 * Maps case through ICU's UTF-16 strings, and scans UTF-8 in place to trim, split and check names.
 * The scans decode with U8_NEXT and U8_PREV, which give a negative code point for an ill-formed
 * sequence; both classifiers answer false to that. Trimmed text and pieces are views into the
 * caller's bytes, which must outlive them. Positions are int32_t, so a text must stay under 2 GiB.
 */
#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarvenix::unicode {
namespace {

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_name_character(UChar32 c) {
    if (c == '-' || c == '_') return true;
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto category = u_charType(c);
    // A combining accent such as U+0301 fits none of these, so an accented letter written as two
    // code points is refused.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::string to_lower(std::string_view s) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view s) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        // With U+00A0, "a" and a space (4 bytes), begin moves to 2 and end to 3, leaving one byte.
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto length = static_cast<int32_t>(s.size());
    int32_t start = -1;  // of the piece being read, or -1 between pieces
    for (int32_t i = 0; i < length;) {
        int32_t next = i;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (is_white_space(c)) {
            // In "a  b" the second space finds start at -1 and adds nothing, which drops the empty
            // piece.
            if (start >= 0) out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
        i = next;
    }
    if (start >= 0) out.push_back(s.substr(static_cast<size_t>(start)));
    return out;
}

bool is_name_text(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (!is_name_character(c)) return false;
    }
    return true;
}

}  // namespace tarvenix::unicode
