// Byte counts as people read them in limits and error texts: "16 MiB", "64 KiB", "1000 bytes".
#pragma once

#include <cstddef>
#include <string>

namespace tarvenix {

inline std::string byte_size_text(std::size_t n) {
    if (n != 0 && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n != 0 && n % (std::size_t{1} << 10) == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

}  // namespace tarvenix
