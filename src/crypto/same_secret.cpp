/*
 * Hashes both texts into digests of equal size and compares those in constant time; when the
 * cipher library cannot be initialised the answer is false, the same as for a mismatch.
 */
#include "crypto/same_secret.h"

#include <array>

#include <sodium.h>

namespace tarvenix::crypto {

bool same_secret(std::string_view given, std::string_view expected) {
    if (sodium_init() < 0) return false;
    std::array<unsigned char, crypto_generichash_BYTES> a{}, b{};
    crypto_generichash(a.data(), a.size(), reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr,
                       0);
    crypto_generichash(b.data(), b.size(), reinterpret_cast<const unsigned char*>(expected.data()), expected.size(),
                       nullptr, 0);
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvenix::crypto
