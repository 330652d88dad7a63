// The credential vault: secrets enciphered under the home folder's master key and a
// context text (a credential's name, or a setting's key), stored as lower-case hex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::crypto {

// Every call names the master key file (the home folder's master.key, config::master_key_path).
// Its text, trimmed; the file and its folder are made on first use (32 lower-case hex digits
// from the system's random source) and never replaced. Any other content fails with
// "Failed to read master key: <cause>", and so does every call that needs the key.
Result<std::string> load_master_key(const std::filesystem::path& key_file);

// Authenticated encryption (XChaCha20-Poly1305, random nonce, key derived from the master
// key and `context`). The empty secret is stored as the empty text.
Result<std::string> encrypt_secret(const std::filesystem::path& key_file, std::string_view secret,
                                   std::string_view context);

// Errors: "Invalid hex encoding for encrypted secret", "Failed to decrypt secret:
// authentication failed" (tampered, or another key or context), "Decrypted value is not
// valid UTF-8: ...", or the master key's own failure.
Result<std::string> decrypt_secret(const std::filesystem::path& key_file, std::string_view stored,
                                   std::string_view context);

}  // namespace tarvenix::crypto
