// The visible text of a page as the browser tool answers it: markup cut out character by
// character, white space collapsed, the result cut to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvenix::tools {

// Every "<" starts a tag that the next ">" ends; both and all between them go, and a ">"
// outside a tag goes too. Nothing else is read as markup: the text of script and style
// elements stays and entities stay undecoded ("&amp;" is "&amp;"). The rest is split at runs
// of Unicode White_Space and joined with single blanks, then cut to its first `max_chars`
// characters (code points, blanks included). `html` is valid UTF-8.
std::string page_text(std::string_view html, size_t max_chars);

}  // namespace tarvenix::tools
