/*
 * Checks, repairs, cuts, counts and builds UTF-8 without a library decoder. Validity is decided by
 * sequence_length, whose result moves the loops of is_valid, describe_error and lossy forward. The
 * cutting and counting functions only tell continuation bytes (10xxxxxx) from others, so their
 * boundaries are right only for valid text.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarvenix::utf8 {
namespace {

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    // These bounds apply to the second byte only; later bytes take the full 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid
    // case.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // E0 with a second byte below A0 would be overlong; ED with one above 9F would encode a
        // surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            // The offending byte is not counted, as it may start a character: for E2 41, bad is 1
            // and 41 is read again.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view s) {
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        // Runs of ASCII, most of any text, go 32 and then eight bytes at a time.
        if (s.size() - i >= 32) {
            std::uint64_t words[4];
            // Copied because the text may not be aligned for a 64-bit read.
            std::memcpy(words, s.data() + i, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
                i += 32;
                continue;
            }
        }
        if (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string describe_error(std::string_view s) {
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_length(s, i, bad);
        if (n > 0) {
            i += n;
            continue;
        }
        // Incomplete means that the text ends inside a sequence more bytes could finish: E2 82 at
        // the end has bad 2 and reaches the end, while E2 41 stops short and is reported as
        // invalid.
        if (i + bad >= s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 &&
            static_cast<unsigned char>(s[i]) <= 0xF4) {
            bool all_cont = true;
            for (size_t k = i + 1; k < s.size(); ++k) all_cont &= (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
            if (all_cont && i + bad == s.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        }
        return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    return "";
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view cut(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out; while it is a continuation byte the cut splits a
    // character. For 61 E2 82 AC and a limit of 3, end goes from 3 to 1.
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
    size_t i = 0, seen = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stopping at the next lead byte, not at the nth, keeps the continuation bytes of the
            // last character taken.
            if (seen == n) break;
            ++seen;
        }
    }
    return s.substr(0, i);
}

// The caller must pass a valid code point: D800 would come out as ED A0 80, which is_valid
// refuses.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tarvenix::utf8
