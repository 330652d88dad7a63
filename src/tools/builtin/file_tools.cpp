/*
 * Reads and writes whole files through POSIX descriptors, with every failure returned as a
 * message. Both tools check their arguments before they touch the disk. A read passes through the
 * file type and size checks and then a UTF-8 check before its text is returned; a write first
 * makes the parent folders and then sends the content out until none is left.
 */
#include "tools/builtin/file_tools.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/byte_size.h"
#include "common/utf8.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// Closes the descriptor on every return path. Keep one owner for each descriptor, since a copy
// would close the same number again.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The file system ends a path at a NUL, so such a path would name another file.
Status check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("Path contains a NUL character");
    return {};
}

Result<std::string> read_bounded(const std::string& path, size_t max_bytes) {
    // O_NONBLOCK: opening a pipe without a writer must not hang; it is refused just below.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    // Asking the open descriptor, not the path, means the checks apply to the very file that is
    // read. A folder opens without error for reading, so it has to be refused here.
    if (::fstat(file.fd, &st) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
    const std::string too_large = "File is too large to read (over " + byte_size_text(max_bytes) + ")";
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return fail(too_large);

    // The size said is not trusted: /proc files say 0 and a file may grow while it is read.
    std::string bytes;
    char buf[65536];
    while (true) {
        ssize_t got = ::read(file.fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) break;
        // Checked before the append, so the text never grows past the limit; a file of exactly
        // max_bytes still passes.
        if (bytes.size() + static_cast<size_t>(got) > max_bytes) return fail(too_large);
        bytes.append(buf, static_cast<size_t>(got));
    }
    return bytes;
}

Status write_all(const std::string& path, std::string_view content) {
    // The mode applies only to a file created here and is reduced by the umask. Empty content
    // skips the loop and leaves an empty file.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return fail(os_error_text(errno));
    while (!content.empty()) {
        ssize_t put = ::write(file.fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // write may take fewer bytes than asked, so the loop goes on with the rest.
        content.remove_prefix(static_cast<size_t>(put));
    }
    // A full disk may show only when the data leaves the cache.
    int fd = std::exchange(file.fd, -1);
    // The descriptor was taken out of the owner first, so the destructor does not close it again.
    // An interrupted close is not counted as a failure.
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

}  // namespace

nlohmann::json FileReadTool::parameters() const {
    return schema::object({{"path", schema::property("string", "Absolute or relative path to the file.")}}, {"path"});
}

Result<std::string> FileReadTool::execute(nlohmann::json input) const {
    auto path = required_string(input, "path", "Path is required");
    if (!path) return fail(path.error());
    if (auto ok = check_path(*path); !ok) return fail(ok.error());
    auto bytes = read_bounded(*path, max_bytes_);
    if (!bytes) return bytes;
    // Needs the whole content, since a character may be split between two reads.
    if (!utf8::is_valid(*bytes)) return fail("File is not valid UTF-8: " + utf8::describe_error(*bytes));
    return bytes;
}

nlohmann::json FileWriteTool::parameters() const {
    return schema::object({{"content", schema::property("string", "Text content to write.")},
                           {"path", schema::property("string", "Target file path.")}},
                          {"path", "content"});
}

Result<std::string> FileWriteTool::execute(nlohmann::json input) const {
    auto path = required_string(input, "path", "Path is required");
    if (!path) return fail(path.error());
    auto content = required_string(input, "content", "Content is required");
    if (!content) return fail(content.error());
    if (auto ok = check_path(*path); !ok) return fail(ok.error());

    std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    // A bare name such as notes.txt has no parent and needs no folder; a/b/c.txt needs a/b.
    // Folders that already exist are no error.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    if (auto ok = write_all(*path, *content); !ok) return fail(ok.error());
    return "Successfully wrote content to " + *path;
}

}  // namespace tarvenix::tools
