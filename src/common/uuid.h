// Random version-4 UUIDs in hyphenated lower-case text, the program's ids.
#pragma once

#include <string>

namespace tarvenix {

std::string new_uuid();

}  // namespace tarvenix
