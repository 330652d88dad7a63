// The secret mask as a string, for building the texts tests expect.
#pragma once

#include <string>

#include "common/secret_mask.h"

namespace tarvenix::testing {

inline const std::string kMask(SECRET_MASK);

}  // namespace tarvenix::testing
