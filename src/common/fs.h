// Whole-file reads, atomic whole-file writes, moving a bad file out of the way, and the lock
// under which processes sharing the home change a state file.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "common/error.h"

namespace tarvenix::fs {

// Writes `bytes` to a temporary file ".<name>.tmp-<16 hex digits>" beside `path`, syncs it
// and renames it over `path`, so a reader sees the old file or the new one, never a part. The
// new file gets `mode` (before the umask). The writer holds its temporary file locked (flock)
// until the rename. Temporary files of `path` older than a minute that nobody holds, left by a
// writer that died, are removed first. The folder is synced after the rename too, unless
// `rename_sync` is Skip: for a file that is written again whenever it is missing, where a crash
// may lose the new name (the file is then missing, or the old one), never a part of the bytes.
enum class RenameSync { Wait, Skip };
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         RenameSync rename_sync = RenameSync::Wait);
// The same for bytes made piece by piece, so that a large file is never held whole: `next`
// gives each piece in turn (written before the next is asked for) and none after the last.
using NextPiece = std::function<std::optional<std::string_view>()>;
Status write_file_atomic(const std::filesystem::path& path, const NextPiece& next, mode_t mode = 0644,
                         RenameSync rename_sync = RenameSync::Wait);

// The file that a save of `path` replaces so that a symbolic link there stays: `path` itself
// when it is no link (or missing), else the file its links lead to, a relative link read from
// its own folder; the last of them may be dangling. Fails with the OS error of a link that
// cannot be read or of more than 40 links in a row ("Too many levels of symbolic links").
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Whether `name` is one that the temporary files and folders of this program take:
// ".<name>.tmp-<16 hex digits>". Such entries are never a saved file or an agent.
bool is_temp_name(std::string_view name);

// Removes every entry of `dir` with a temporary name (of `of_name` alone when given) that no
// writer holds: the copies of cut atomic writes and the folders of cut builds and removals.
// Failures only leave an entry for a later sweep.
void remove_leftover_temps(const std::filesystem::path& dir, std::string_view of_name = {});

// A folder built under a temporary name beside `final_path` (its parents made 0700), held
// for as long as the object lives so that no sweep takes it, and renamed into place whole by
// publish(): nobody ever sees it half made. Dropped unpublished, it is removed.
class TempFolder {
public:
    static Result<TempFolder> create(const std::filesystem::path& final_path);

    TempFolder(TempFolder&& other) noexcept
        : path_(std::move(other.path_)), final_(std::move(other.final_)), fd_(std::exchange(other.fd_, -1)) {}
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    // Never replaces anything at the final name: then it fails with "File exists (os error 17)".
    Status publish();

private:
    TempFolder(std::filesystem::path path, std::filesystem::path final_path, int fd)
        : path_(std::move(path)), final_(std::move(final_path)), fd_(fd) {}
    std::filesystem::path path_;
    std::filesystem::path final_;
    int fd_ = -1;  // the folder, locked; -1 once published
};

// Renames `path` to a temporary name first, so that it leaves its folder's listing at once,
// then removes it with everything in it. What a kill half-way leaves has a temporary name.
Status remove_out_of_sight(const std::filesystem::path& path);

// The whole file; the error text is the OS error ("No such file or directory (os error 2)").
Result<std::string> read_file(const std::filesystem::path& path);

// Renames `path` to "<path>.corrupt-<unix_seconds>", or "-2", "-3" ... after that name when it
// is taken; never over an existing file. None when `path` is gone.
Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path, std::uint64_t unix_seconds);

// Whether anything has that name; a link counts, even a dangling one, and is not followed.
bool entry_exists(const std::filesystem::path& path);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

// An exclusive advisory lock on a state file, shared by every process that uses the home and
// by every FileLock in this one: flock on the sidecar lock_path(path), created 0600 and never
// removed (a removed lock file would let the next writer lock a new file while one still
// holds the old). Held from acquire until the object goes.
class FileLock {
public:
    // Blocks until the lock is held. Fails with "Failed to lock <lock file>: <OS error>"; a
    // missing folder fails with the OS error alone, the text a write into it gives.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // The same without waiting: none while another holder has it.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);
    // The open lock file, for a process that must keep the lock past a fork.
    int descriptor() const { return fd_; }

    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static Result<std::optional<FileLock>> take(const std::filesystem::path& path, bool wait);
    int fd_ = -1;  // the open lock file; closing it releases the lock
};

// "<dir>/.<name>.lock" for "<dir>/<name>".
std::filesystem::path lock_path(const std::filesystem::path& path);

// What identifies a file's content on disk. Atomic saves rename a new file into place, so a
// save by anyone shows as another inode or change time, and a write in place as another
// modification time or size.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool regular = false;  // a plain file, not a folder or another kind
    // Why the stat failed when not for the file's absence (EACCES, EIO, ENOMEM): then nothing
    // is known of the file, which may well be there.
    int error = 0;

    // Not existing when the file cannot be stat'ed.
    static FileStamp of(const std::filesystem::path& path);
    bool operator==(const FileStamp& other) const;
};

}  // namespace tarvenix::fs
