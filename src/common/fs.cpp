#include "common/fs.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvenix::fs {
namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

constexpr std::size_t kTempTagLength = 16;
// A writer takes milliseconds between creating its temporary file and renaming it, and every
// write it makes meanwhile renews the file's time.
constexpr time_t kStaleTempSeconds = 60;

std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

std::string temp_name(const std::filesystem::path& path) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    char tag[kTempTagLength + 1];
    snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    return temp_prefix(path) + tag;
}

// Only names temp_name gives: the temporary files of "f.tmp-1" start with ".f.tmp-" too.
bool is_temp_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempTagLength) return false;
    name.remove_prefix(prefix.size());
    return name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Each kill between creating and renaming a temporary file leaves a full copy behind; the next
// save of the file clears those. Failures here only leave the files for a later save.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& path) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return;
    }
    const std::string prefix = temp_prefix(path);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_of(entry->d_name, prefix)) continue;
        struct stat st;
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now.tv_sec - st.st_mtim.tv_sec > kStaleTempSeconds) ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(listing);  // closes dfd too
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    remove_stale_temps(dir, path);
    auto tmp = dir / temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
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
    if (fd < 0) return fail(os_error_text(errno));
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
            return fail(os_error_text(e));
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
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Status create_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(EEXIST));
    }
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto s = create_dirs(parent, mode); !s) return s;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return {};
}

std::filesystem::path lock_path(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".lock");
}

Result<std::optional<FileLock>> FileLock::take(const std::filesystem::path& path, bool wait) {
    const auto lock = lock_path(path);
    auto failure = [&](int code) {
        if (code == ENOENT) return fail(os_error_text(code));
        return fail("Failed to lock " + lock.string() + ": " + os_error_text(code));
    };
    // Read access is all flock needs; no link is followed to a file planted in its place.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(errno);
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK && !wait) return std::optional<FileLock>();
        return failure(code);
    }
    return std::optional<FileLock>(FileLock(fd));
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto taken = take(path, true);
    if (!taken) return fail(taken.error());
    return std::move(**taken);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) { return take(path, false); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

FileStamp FileStamp::of(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (exists != other.exists) return false;
    return !exists || (dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
                       same(ctime, other.ctime));
}

}  // namespace tarvenix::fs
