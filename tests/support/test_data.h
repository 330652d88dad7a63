// The files below tests/data that tests compare against or start from.
#pragma once

#include <string>
#include <string_view>

namespace tarvenix::testing {

// The bytes of tests/data/<path>; a file that cannot be read fails the running test and reads
// as empty.
std::string test_data(std::string_view path);

}  // namespace tarvenix::testing
