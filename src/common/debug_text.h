// The debug notation of a text: in double quotes, with quotes, backslashes and invisible
// characters escaped ("a \"b\"\n", "\u{200b}"); invalid UTF-8 is replaced first.
#pragma once

#include <string>
#include <string_view>

namespace tarvenix {

std::string debug_text(std::string_view text);

}  // namespace tarvenix
