/*
 * Encrypts and decrypts secrets as hex text with XChaCha20-Poly1305, under a key derived from the
 * master key file and the caller's context. Both directions go through derive_key, which gets the
 * master key from load_master_key at each call; that creates the file when it is missing. A secret
 * opens only with the master key and the context it was sealed with.
 */
#include "crypto/vault.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/utf8.h"
#include "crypto/master_key.h"

namespace tarvenix::crypto {
namespace {

constexpr std::string_view kInvalidHex = "Invalid hex encoding for encrypted secret";
constexpr std::string_view kAuthFailed = "Failed to decrypt secret: authentication failed";
constexpr std::string_view kKeyDomain = "tarvenix vault key v1";
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

Status ensure_sodium() {
    // Runs once per process; sodium_init returns 1 when the library is already initialised, so
    // only negative values are failures.
    static const int rc = sodium_init();
    if (rc < 0) return fail("Failed to initialise the cipher library");
    return {};
}

Result<Key> derive_key(const std::filesystem::path& key_file, std::string_view context) {
    if (auto s = ensure_sodium(); !s) return fail(s.error());
    auto master = load_master_key(key_file);
    if (!master) return fail(master.error());
    // The master key's hex digits are hashed as text, not decoded, into a key for the second hash.
    unsigned char master_hash[crypto_generichash_KEYBYTES];
    crypto_generichash(master_hash, sizeof master_hash, reinterpret_cast<const unsigned char*>(master->data()),
                       master->size(), nullptr, 0);
    std::string message(kKeyDomain);
    // The zero byte marks where the fixed label ends and the context begins.
    message.push_back('\0');
    message.append(context);
    Key key;
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       master_hash, sizeof master_hash);
    sodium_memzero(master_hash, sizeof master_hash);
    return key;
}

}  // namespace

Result<std::string> load_master_key(const std::filesystem::path& file) {
    (void)fs::create_dirs(file.parent_path(), 0700);
    if (::access(file.c_str(), F_OK) == 0) return read_master_key_file(file);
    // Only a file reported absent may be created: after another error, such as EACCES on a folder,
    // an old key may still exist.
    if (errno != ENOENT) return fail("Failed to read master key: " + os_error_text(errno));
    if (auto s = ensure_sodium(); !s) return fail(s.error());
    return create_master_key_file(file);
}

Result<std::string> encrypt_secret(const std::filesystem::path& key_file, std::string_view secret,
                                   std::string_view context) {
    // An empty secret stays empty text, without reading or creating the key file; decrypt_secret
    // maps it back likewise.
    if (secret.empty()) return std::string();
    auto key = derive_key(key_file, context);
    if (!key) return fail(key.error());
    // Layout: 24-byte nonce, ciphertext, 16-byte tag. A 3-byte secret gives 43 bytes, stored as 86
    // hex digits.
    std::vector<unsigned char> out(kNonce + secret.size() + kTag);
    // Drawn afresh at each call, as the key for one context stays the same and must not meet a
    // nonce twice.
    randombytes_buf(out.data(), kNonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + kNonce, &written, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
        reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr, out.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // sodium_bin2hex also writes a closing zero byte, hence the extra place, dropped again below.
    std::string hex(out.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
    hex.pop_back();
    return hex;
}

Result<std::string> decrypt_secret(const std::filesystem::path& key_file, std::string_view stored,
                                   std::string_view context) {
    if (stored.size() % 2 != 0) return fail(std::string(kInvalidHex));
    std::vector<unsigned char> bytes(stored.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int v = 0;
        for (char c : {stored[2 * i], stored[2 * i + 1]}) {
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return fail(std::string(kInvalidHex));
            v = v * 16 + d;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    if (bytes.empty()) return std::string();
    // Fewer than 40 bytes cannot hold nonce and tag, and the size of `plain` below would wrap
    // round.
    if (bytes.size() < kNonce + kTag) return fail(std::string(kAuthFailed));
    auto key = derive_key(key_file, context);
    if (!key) return fail(key.error());
    std::string plain(bytes.size() - kNonce - kTag, '\0');
    unsigned long long plain_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                        nullptr, bytes.data() + kNonce, bytes.size() - kNonce,
                                                        reinterpret_cast<const unsigned char*>(context.data()),
                                                        context.size(), bytes.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // A wrong key, another context and a changed byte all end here, indistinguishable from one
    // another.
    if (rc != 0) return fail(std::string(kAuthFailed));
    if (!utf8::is_valid(plain)) return fail("Decrypted value is not valid UTF-8: " + utf8::describe_error(plain));
    return plain;
}

}  // namespace tarvenix::crypto
