// Comparing a secret someone gave with the one kept.
#pragma once

#include <string_view>

namespace tarvenix::crypto {

// Equal texts, compared as fixed-size digests, so that neither the bytes nor the length of
// either shows in the time it takes.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace tarvenix::crypto
