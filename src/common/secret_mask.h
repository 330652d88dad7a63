// What the program shows in place of any stored or deciphered secret.
#pragma once

#include <string_view>

namespace tarvenix {

// Eight U+2022 bullets.
inline constexpr std::string_view SECRET_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

}  // namespace tarvenix
