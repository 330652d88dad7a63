#include "tools/builtin/html_text.h"

#include "common/unicode.h"
#include "common/utf8.h"

namespace tarvenix::tools {
namespace {

// "<" and ">" are single bytes that never occur inside a longer UTF-8 sequence.
std::string without_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (in_tag) {
            in_tag = c != '>';
        } else if (c == '<') {
            in_tag = true;
        } else if (c != '>') {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string page_text(std::string_view html, size_t max_chars) {
    std::string bare = without_tags(html);
    std::string out;
    size_t count = 0;
    for (std::string_view piece : unicode::split_white_space(bare)) {
        // The joining blank is a character of the text too, and may be its last one.
        if (count > 0) {
            if (count == max_chars) break;
            out += ' ';
            ++count;
        }
        std::string_view kept = utf8::take_chars(piece, max_chars - count);
        out.append(kept);
        count += utf8::char_count(kept);
        if (kept.size() < piece.size()) break;
    }
    return out;
}

}  // namespace tarvenix::tools
