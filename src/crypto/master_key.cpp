#include "crypto/master_key.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os.h"
#include "common/fs.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tarvenix::crypto {
namespace {

constexpr size_t kKeyDigits = 32;

std::unexpected<Error> read_failure(std::string_view cause) {
    return fail(fmt::format("Failed to read master key: {}", cause));
}

std::unexpected<Error> create_failure(int code) { return fail("Failed to create master key: " + os_error_text(code)); }

bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

Status write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = os::current().write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return create_failure(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (os::current().fsync(fd) != 0) return create_failure(errno);
    return {};
}

}  // namespace

Result<std::string> read_master_key_file(const std::filesystem::path& file) {
    auto text = fs::read_file(file);
    if (!text) return fail(text.error().prefixed("Failed to read master key: "));
    if (!utf8::is_valid(*text)) return read_failure("not valid UTF-8");
    auto key = unicode::trim(*text);
    // A short or foreign key would still encipher, only far more weakly: refuse it instead.
    // The causes name the fault, never the text: it is the key.
    if (key.empty()) return read_failure("the file is empty");
    if (key.size() != kKeyDigits || !is_lower_hex(key)) {
        return read_failure(fmt::format("expected {} lower-case hex digits", kKeyDigits));
    }
    return std::string(key);
}

Result<std::string> create_master_key_file(const std::filesystem::path& file, KeyPlacement placement) {
    unsigned char raw[kKeyDigits / 2];
    randombytes_buf(raw, sizeof raw);
    char hex[kKeyDigits + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    std::string key(hex, kKeyDigits);
    sodium_memzero(hex, sizeof hex);

    // The key is written whole beside its name first and only then given the name, so that
    // a second first use, or a kill half-way, never leaves a file with part of a key.
    auto tmp = file.parent_path() /
               (".master.key.new-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random()));
    int fd = os::current().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return create_failure(errno);
    auto written = write_whole(fd, key);
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return fail(written.error());
    }

    int rc = -1;
    int err = 0;
    if (placement == KeyPlacement::Link) {
        rc = ::link(tmp.c_str(), file.c_str());
        err = errno;
        if (rc != 0 && (err == EPERM || err == ENOTSUP)) placement = KeyPlacement::Rename;
    }
    if (placement == KeyPlacement::Rename) {
        // Never replaces: a key another process placed first wins, as with the link.
        rc = os::current().rename(tmp.c_str(), file.c_str(), false);
        err = errno;
    }
    if (placement == KeyPlacement::Link || rc != 0) ::unlink(tmp.c_str());
    if (rc != 0 && err == EEXIST) return read_master_key_file(file);
    if (rc != 0) return create_failure(err);

    // Every stored secret depends on this file: make its name durable before anyone uses it.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return key;
}

}  // namespace tarvenix::crypto
