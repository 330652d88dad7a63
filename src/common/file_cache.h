// What was made from a file's text (a parsed configuration, a persona file), kept while the
// file stays as it was read, so that a file every message reads is read and parsed once per
// change. Safe to share between threads; another process may rewrite the file at any moment,
// so every call compares the file's stamp (device, inode, size, modification and change times
// in nanoseconds) with the one it was read under.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/fs.h"

namespace tarvenix::fs {

// Whether a file whose stamp is `stamp` had settled by `at`: its last change lies at least
// `settle` before. Every change sets the change time, and nothing can set it back.
inline bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point at, std::chrono::nanoseconds settle) {
    using namespace std::chrono;
    auto changed = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(stamp.ctime.tv_sec) + nanoseconds(stamp.ctime.tv_nsec)));
    return at - changed >= settle;
}

template <typename T>
class FileCache {
public:
    // A file system's clock ticks coarsely (a few milliseconds, whole seconds on some), and a
    // rewrite in place of the same size within one tick leaves the stamp as it was. So a file
    // changed less than `settle` before it was read is read again at the next call.
    static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);

    explicit FileCache(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

    // `make(text)` of the file's whole text, or the read's error (an error is not kept).
    template <typename Make>
    Result<T> get(const std::filesystem::path& file, Make&& make) {
        return get(file, FileStamp::of(file), std::forward<Make>(make));
    }
    // The same for a caller that has just taken the file's stamp as `before`.
    template <typename Make>
    Result<T> get(const std::filesystem::path& file, const FileStamp& before, Make&& make) {
        if (before.exists) {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(file); it != entries_.end() && it->second.stamp == before) {
                return it->second.value;
            }
        }
        auto read_at = std::chrono::system_clock::now();
        auto text = read_file(file);
        if (!text) return fail(text.error());
        T value = make(std::string_view(*text));
        // Kept only when nothing changed the file while it was read and it had settled by then.
        if (before.exists && FileStamp::of(file) == before && settled(before, read_at, settle_)) {
            std::lock_guard lock(mutex_);
            if (entries_.size() >= kMaxEntries) entries_.clear();
            entries_.insert_or_assign(file, Entry{before, value});
        }
        return value;
    }

private:
    // Files come and go (and homes, under tests); a full cache starts again.
    static constexpr std::size_t kMaxEntries = 1024;

    struct Entry {
        FileStamp stamp;
        T value;
    };

    const std::chrono::nanoseconds settle_;
    std::mutex mutex_;  // guards entries_
    std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace tarvenix::fs
