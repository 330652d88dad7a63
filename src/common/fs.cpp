#include "common/fs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace tarvenix::fs {
namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string temp_name(const std::filesystem::path& path) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    char tag[17];
    snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    return "." + path.filename().string() + ".tmp-" + tag;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto tmp = dir / temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(platform::os_error_text(errno));
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(platform::os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(platform::os_error_text(errno));
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(platform::os_error_text(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(platform::os_error_text(errno));
    // Read in place into room for the whole file: growing a string by appending copies a
    // large file several times over.
    struct stat st;
    size_t hint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    std::string out(hint > 0 ? hint + 1 : 65536, '\0');
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(platform::os_error_text(e));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path,
                                                        std::uint64_t unix_seconds) {
    const std::string base = path.string() + ".corrupt-" + std::to_string(unix_seconds);
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path dest = n == 1 ? base : base + "-" + std::to_string(n);
        // One rename, so a file that another process puts in place meanwhile is never lost.
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: check, then rename.
            struct stat st;
            if (::lstat(dest.c_str(), &st) == 0) continue;
            rc = ::rename(path.c_str(), dest.c_str());
        }
        if (rc == 0) return dest;
        if (errno == ENOENT) return std::nullopt;
        if (errno != EEXIST) return fail(platform::os_error_text(errno));
    }
    return fail(platform::os_error_text(EEXIST));
}

Status create_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(platform::os_error_text(EEXIST));
    }
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto s = create_dirs(parent, mode); !s) return s;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(platform::os_error_text(errno));
    return {};
}

}  // namespace tarvenix::fs
