#include "common/fs.h"

#include "common/os.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvenix::fs {
namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = os::current().write(fd, bytes.data(), bytes.size());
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

std::string temp_prefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }
std::string temp_name(const std::filesystem::path& path) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    char tag[kTempTagLength + 1];
    snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    return temp_prefix(path.filename().string()) + tag;
}

bool is_tag(std::string_view s) {
    return s.size() == kTempTagLength && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Only names temp_name gives: the temporary files of "f.tmp-1" start with ".f.tmp-" too.
bool is_temp_of(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && is_tag(name.substr(prefix.size()));
}

// Locks a new temporary file or folder for its maker. False when a sweep removed it between
// its creation and the lock: the maker starts again under another name. Where flock is not
// to be had, the entry goes on unlocked.
bool hold_new(int fd) {
    while (os::current().lock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return true;
    }
    struct stat st;
    return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

constexpr int kMakeAttempts = 3;

// `name` in `dfd` opened and locked without waiting, or -1 while its maker holds it (or it
// cannot be opened: a link is never followed).
int take_unheld(int dfd, const char* name) {
    int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (os::current().lock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the entry `name` of `dir` that `fd` holds: a file, or a folder with all in it.
void remove_taken(int dfd, const std::filesystem::path& dir, const char* name, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::remove_all(dir / name, ec);
    } else if (S_ISREG(st.st_mode)) {
        ::unlinkat(dfd, name, 0);
    }
}

// Removes the entries of `dir` whose names `matches` that nobody holds and, when `min_age` is
// set, that were last written longer ago than that.
template <typename Matches>
void sweep(const std::filesystem::path& dir, Matches matches, std::optional<time_t> min_age) {
    int dfd = os::current().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0) return;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* entry = ::readdir(listing)) {
        if (!matches(std::string_view(entry->d_name))) continue;
        if (min_age) {
            struct stat st;
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (now.tv_sec - st.st_mtim.tv_sec <= *min_age) continue;
        }
        int fd = take_unheld(dfd, entry->d_name);
        if (fd < 0) continue;
        remove_taken(dfd, dir, entry->d_name, fd);
        ::close(fd);
    }
    ::closedir(listing);  // closes dfd too
}

// Each kill between creating and renaming a temporary file leaves a full copy behind; the next
// save of the file clears those.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& path) {
    const std::string prefix = temp_prefix(path.filename().string());
    sweep(
        dir, [&](std::string_view name) { return is_temp_of(name, prefix); }, kStaleTempSeconds);
}

void sync_folder(const std::filesystem::path& dir) {
    int dfd = os::current().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd >= 0) {
        os::current().fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         RenameSync rename_sync) {
    bool given = false;
    return write_file_atomic(
        path,
        [&]() -> std::optional<std::string_view> {
            if (std::exchange(given, true)) return std::nullopt;
            return bytes;
        },
        mode, rename_sync);
}

Status write_file_atomic(const std::filesystem::path& path, const NextPiece& next, mode_t mode,
                         RenameSync rename_sync) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    remove_stale_temps(dir, path);
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dir / temp_name(path);
        fd = os::current().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return fail(os_error_text(errno));
        if (hold_new(fd)) break;
        ::close(fd);
        fd = -1;
        if (attempt + 1 == kMakeAttempts) return fail(os_error_text(ENOENT));
    }
    Status written;
    try {
        while (written) {
            auto piece = next();
            if (!piece) break;
            written = write_all(fd, *piece);
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        ::close(fd);
        throw;  // the caller's own failure, for it to report
    }
    if (written && os::current().fsync(fd) != 0) written = fail(os_error_text(errno));
    // Renamed while still held, so no sweep can take it on the way.
    if (written && os::current().rename(tmp.c_str(), path.c_str(), true) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(tmp.c_str());
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (!written) return written;
    if (rename_sync == RenameSync::Wait) sync_folder(dir);
    return {};
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
    constexpr int kMostLinks = 40;  // as the kernel follows them
    std::filesystem::path at = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (links == kMostLinks) return fail(os_error_text(ELOOP));
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0) return fail(os_error_text(errno));
        if (static_cast<size_t>(n) >= target.size()) return fail(os_error_text(ENAMETOOLONG));  // changed meanwhile
        target.resize(static_cast<size_t>(n));
        std::filesystem::path next(target);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

bool is_temp_name(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    if (name.size() < 2 + kMark.size() + kTempTagLength || name.front() != '.') return false;
    auto tag_at = name.size() - kTempTagLength;
    return is_tag(name.substr(tag_at)) && name.substr(tag_at - kMark.size(), kMark.size()) == kMark;
}

void remove_leftover_temps(const std::filesystem::path& dir, std::string_view of_name) {
    if (of_name.empty()) {
        sweep(dir, is_temp_name, std::nullopt);
        return;
    }
    const std::string prefix = temp_prefix(of_name);
    sweep(
        dir, [&](std::string_view name) { return is_temp_of(name, prefix); }, std::nullopt);
}

Result<TempFolder> TempFolder::create(const std::filesystem::path& final_path) {
    auto parent = final_path.parent_path();
    if (auto made = create_dirs(parent); !made) return fail(made.error());
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        auto tmp = parent / temp_name(final_path);
        if (::mkdir(tmp.c_str(), 0700) != 0) return fail(os_error_text(errno));
        int fd = os::current().open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno != ENOENT) {
            int code = errno;
            ::rmdir(tmp.c_str());
            return fail(os_error_text(code));
        }
        if (fd >= 0 && hold_new(fd)) return TempFolder(std::move(tmp), final_path, fd);
        if (fd >= 0) ::close(fd);
    }
    return fail(os_error_text(ENOENT));
}

Status TempFolder::publish() {
    int rc = os::current().rename(path_.c_str(), final_.c_str(), false);
    if (rc != 0 && errno == EINVAL) {
        // A file system without the no-replace flag: check, then rename.
        rc = entry_exists(final_) ? (errno = EEXIST, -1) : os::current().rename(path_.c_str(), final_.c_str(), true);
    }
    if (rc != 0) return fail(os_error_text(errno));
    ::close(std::exchange(fd_, -1));
    sync_folder(final_.parent_path());
    return {};
}

TempFolder::~TempFolder() {
    if (fd_ < 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // what a failure leaves, the next sweep takes
    ::close(fd_);
}

Status remove_out_of_sight(const std::filesystem::path& path) {
    // Held meanwhile, so that no sweep removes it at the same time under its new name.
    int fd = os::current().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd >= 0) (void)hold_new(fd);
    auto out = path.parent_path() / temp_name(path);
    Status result;
    if (os::current().rename(path.c_str(), out.c_str(), true) != 0) {
        result = fail(os_error_text(errno));
    } else {
        std::error_code ec;
        std::filesystem::remove_all(out, ec);  // a link is removed, not followed
        if (ec) result = fail(os_error_text(ec.value()));
    }
    if (fd >= 0) ::close(fd);
    return result;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = os::current().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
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

Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path, std::uint64_t unix_seconds) {
    const std::string base = path.string() + ".corrupt-" + std::to_string(unix_seconds);
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path dest = n == 1 ? base : base + "-" + std::to_string(n);
        // One rename, so a file that another process puts in place meanwhile is never lost.
        int rc = os::current().rename(path.c_str(), dest.c_str(), false);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: check, then rename.
            struct stat st;
            if (::lstat(dest.c_str(), &st) == 0) continue;
            rc = os::current().rename(path.c_str(), dest.c_str(), true);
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
    int fd = os::current().open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(errno);
    while (os::current().lock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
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
    if (::stat(path.c_str(), &st) != 0) {
        FileStamp none;
        if (errno != ENOENT && errno != ENOTDIR) none.error = errno;
        return none;
    }
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, S_ISREG(st.st_mode)};
}

bool FileStamp::operator==(const FileStamp& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (exists != other.exists) return false;
    return !exists || (dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
                       same(ctime, other.ctime));
}

}  // namespace tarvenix::fs
