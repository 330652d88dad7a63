#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/file_cache.h"
#include "common/fs.h"

namespace tarvenix::web {
namespace stdfs = std::filesystem;
using fs::FileStamp;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", without the locale's names.
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// IMF-fixdate only; anything else counts as no condition.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    char day[4] = {}, month[4] = {};
    std::tm tm{};
    int consumed = 0;
    if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", day, &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
        consumed != static_cast<int>(s.size())) {
        return std::nullopt;
    }
    int m = 0;
    while (m < 12 && std::string_view(kMonths[m]) != month) ++m;
    if (m == 12) return std::nullopt;
    tm.tm_mon = m;
    tm.tm_year -= 1900;
    return timegm(&tm);
}

std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

struct ByteRange {
    enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t first = 0, last = 0;
};

// One range of the "bytes" unit; several ranges or a malformed header serve the whole file.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
    using Kind = ByteRange::Kind;
    header = ascii::trim_blanks(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size()) return {};
    for (size_t i = 0; i < kUnit.size(); ++i) {
        if (ascii::lower(header[i]) != kUnit[i]) return {};
    }
    std::string_view ranges = ascii::trim_blanks(header.substr(kUnit.size()));
    if (ranges.find(',') != std::string_view::npos) return {};
    size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view from = ascii::trim_blanks(ranges.substr(0, dash)),
                     to = ascii::trim_blanks(ranges.substr(dash + 1));
    if (from.empty()) {
        auto n = digits(to);
        if (!n) return {};
        if (*n == 0 || size == 0) return {Kind::Unsatisfiable};
        return {Kind::Part, *n >= size ? 0 : size - *n, size - 1};
    }
    auto first = digits(from);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        auto given = digits(to);
        if (!given || *given < *first) return {};
        if (*given < last) last = *given;
    }
    if (*first >= size) return {Kind::Unsatisfiable};
    return {Kind::Part, *first, last};
}

// Straight into `out`: the bytes are not filled with zeros first. Reserved beforehand, since
// g++ 12's resize_and_overwrite, when it grows the string, hands the operation its new
// capacity in place of the size asked for.
bool read_span(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
    bool whole = true;
    out.reserve(length);
    out.resize_and_overwrite(length, [&](char* data, std::size_t) {
        std::size_t done = 0;
        while (done < length) {
            ssize_t got = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                whole = false;
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    });
    return whole;
}

FileStamp stamp_of(const struct stat& st) { return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool inside(std::string_view p, std::string_view r) {
    if (r.empty() || !p.starts_with(r)) return false;
    return p.size() == r.size() || r.back() == '/' || p[r.size()] == '/';
}

// Opens what `path` names (relative to `dir`), only when the object opened lies inside
// `root`: the kernel's name of the open file is checked, so neither a link pointing out nor
// one swapped in meanwhile leads out.
Fd open_inside(int dir, const char* path, const std::string& root) {
    Fd file{::openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return file;
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd);
    char real[PATH_MAX];
    ssize_t n = ::readlink(link, real, sizeof real);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof real) || !inside({real, static_cast<size_t>(n)}, root)) {
        return Fd{-1};
    }
    return file;
}

Response empty(int status) {
    Response r;
    r.status = status;
    return r;
}

// Every start rewrites the interface under the same names: a browser must ask before it uses
// a copy it keeps (the modification time makes that a cheap 304).
void must_revalidate(Response& r) { r.set_header("Cache-Control", "no-cache"); }

}  // namespace

std::string_view content_type_for(const stdfs::path& file) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain"},
        {".md", "text/markdown"},
        {".csv", "text/csv"},
        {".xml", "text/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},
        {".avif", "image/avif"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    };
    std::string extension = file.extension().string();
    for (char& c : extension) c = ascii::lower(c);
    for (const Type& t : kTypes) {
        if (t.extension == extension) return t.type;
    }
    return "application/octet-stream";
}

// The bytes of the files served, each kept under the stamp it was read with, so that the
// interface's files, asked for on every page load, are read once per change. Every rewrite
// changes the stamp, except one of the same size within a tick of the file system's clock:
// a file changed less than `settle` before it was read is not kept.
class StaticFiles::Contents {
public:
    explicit Contents(std::chrono::nanoseconds settle) : settle_(settle) {}

    // The whole file open as `fd`, which `st` describes; null when it cannot be read.
    std::shared_ptr<const std::string> whole(int fd, const struct stat& st) {
        const Key key{st.st_dev, st.st_ino};
        const FileStamp stamp = stamp_of(st);
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.stamp == stamp) return it->second.bytes;
        }
        auto read_at = std::chrono::system_clock::now();
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::string text;
        if (!read_span(fd, 0, size, text)) return nullptr;
        auto bytes = std::make_shared<const std::string>(std::move(text));
        struct stat after {};
        // Kept only when unchanged while it was read, and settled by then.
        if (size <= kLargestKept && ::fstat(fd, &after) == 0 && stamp_of(after) == stamp &&
            fs::settled(stamp, read_at, settle_)) {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(key); it != entries_.end()) {
                kept_ -= it->second.bytes->size();
                entries_.erase(it);
            }
            // Files come and go (and folders, under tests); a full store starts again.
            if (kept_ + size > kMostKept || entries_.size() >= kMostFiles) {
                entries_.clear();
                kept_ = 0;
            }
            entries_.emplace(key, Entry{stamp, bytes});
            kept_ += size;
        }
        return bytes;
    }

private:
    static constexpr std::uint64_t kLargestKept = 16 * 1024 * 1024;
    static constexpr std::uint64_t kMostKept = 64 * 1024 * 1024;
    static constexpr std::size_t kMostFiles = 1024;

    using Key = std::pair<dev_t, ino_t>;
    struct Entry {
        FileStamp stamp;
        std::shared_ptr<const std::string> bytes;
    };

    const std::chrono::nanoseconds settle_;
    std::mutex mutex_;  // guards entries_, kept_
    std::map<Key, Entry> entries_;
    std::uint64_t kept_ = 0;  // bytes in entries_
};

StaticFiles::StaticFiles(stdfs::path root, std::chrono::nanoseconds settle)
    : root_(std::move(root)), contents_(std::make_shared<Contents>(settle)) {
    std::error_code ec;
    real_root_ = stdfs::canonical(root_, ec).native();
}

std::string StaticFiles::real_root() const {
    if (!real_root_.empty()) return real_root_;
    std::error_code ec;
    return stdfs::canonical(root_, ec).native();  // the folder came after the server
}

Response StaticFiles::not_found() const {
    Response r = empty(404);
    std::string root = real_root();
    Fd file = open_inside(AT_FDCWD, (root_ / "index.html").c_str(), root);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return r;
    auto bytes = contents_->whole(file.fd, st);
    if (!bytes) return r;
    r.shared_body = std::move(bytes);
    r.set_header("Content-Type", "text/html");
    must_revalidate(r);
    return r;
}

Response StaticFiles::serve(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") {
        Response r = empty(405);
        r.set_header("Allow", "GET,HEAD");
        return r;
    }
    auto decoded = decode_path_param("path", request.path);
    if (!decoded || decoded->empty() || decoded->front() != '/' || decoded->find('\0') != std::string::npos) {
        return not_found();
    }
    const bool folder_wanted = decoded->back() == '/';
    std::string_view rest = std::string_view(*decoded).substr(1);
    if (folder_wanted && !rest.empty()) rest.remove_suffix(1);
    stdfs::path candidate = root_;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // No empty segment either: "//host" must never become a redirect elsewhere.
        if (segment.empty() || segment == "." || segment == "..") return not_found();
        candidate /= std::string(segment);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty()) return not_found();
    }

    std::string root = real_root();
    Fd file = open_inside(AT_FDCWD, candidate.c_str(), root);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return not_found();
    if (S_ISDIR(st.st_mode)) {
        if (!folder_wanted) {
            Response r = empty(307);
            std::string location = request.path + "/";
            if (!request.query.empty()) location += "?" + request.query;
            r.set_header("Location", std::move(location));
            return r;
        }
        candidate /= "index.html";
        file = open_inside(file.fd, "index.html", root);
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return not_found();
    } else if (folder_wanted) {
        return not_found();
    }
    if (!S_ISREG(st.st_mode)) return not_found();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string modified = http_date(st.st_mtim.tv_sec);

    if (auto since = request.header("If-Modified-Since")) {
        auto when = parse_http_date(ascii::trim_blanks(*since));
        if (when && st.st_mtim.tv_sec <= *when) {
            Response r = empty(304);
            r.set_header("Last-Modified", modified);
            must_revalidate(r);
            return r;
        }
    }

    ByteRange range;
    if (auto header = request.header("Range")) range = parse_range(*header, size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        Response r = empty(416);
        r.set_header("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    Response r;
    std::uint64_t first = 0, length = size;
    if (range.kind == ByteRange::Kind::Part) {
        r.status = 206;
        first = range.first;
        length = range.last - range.first + 1;
        r.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                          std::to_string(size));
    }
    if (range.kind == ByteRange::Kind::Part) {
        if (!read_span(file.fd, first, length, r.body)) return not_found();
    } else if (!(r.shared_body = contents_->whole(file.fd, st))) {
        return not_found();
    }
    r.set_header("Content-Type", std::string(content_type_for(candidate)));
    r.set_header("Last-Modified", modified);
    r.set_header("Accept-Ranges", "bytes");
    must_revalidate(r);
    return r;
}

}  // namespace tarvenix::web
