#include "update/update_install.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/ascii.h"
#include "common/byte_size.h"
#include "common/fs.h"
#include "common/log.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/executable.h"
#include "update/update_check.h"

namespace tarvenix::update {
namespace {

using Clock = std::chrono::steady_clock;

// What a restart hands to the program that carries it out, to the new version it tries,
// and to the previous version when that comes back.
constexpr std::string_view kRestartVariable = "TARVENIX_UPDATE_RESTART";      // the executable's path
constexpr std::string_view kSlotFdVariable = "TARVENIX_UPDATE_SLOT_FD";       // the install slot, held
constexpr std::string_view kInstalledVariable = "TARVENIX_UPDATE_INSTALLED";  // the version put in place
constexpr std::string_view kReadyFdVariable = "TARVENIX_UPDATE_READY_FD";
constexpr std::string_view kTrialVariable = "TARVENIX_UPDATE_TRIAL";
constexpr std::string_view kRolledBackVariable = "TARVENIX_UPDATE_FAILED";
constexpr std::string_view kFailedVersionVariable = "TARVENIX_UPDATE_FAILED_VERSION";
constexpr std::string_view kStartTimeoutVariable = "TARVENIX_UPDATE_START_TIMEOUT_MS";
constexpr std::string_view kOwnVariables[] = {kRestartVariable,      kSlotFdVariable, kInstalledVariable,
                                              kReadyFdVariable,      kTrialVariable,  kRolledBackVariable,
                                              kFailedVersionVariable};
constexpr int kDefaultStartTimeoutMs = 60'000;
constexpr char kReady = 'R';
constexpr char kExecFailed = 'E';
constexpr char kStopped = 'S';

constexpr int kMaxRedirects = 10;

#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kMachine = EM_RISCV;
#else
#error "no ELF machine number for this architecture"
#endif

bool is_native_executable(std::string_view bytes) {
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof header) return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return false;
    if (header.e_ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB)) {
        return false;
    }
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return false;
    return header.e_machine == kMachine;
}

// Addresses only: a name such as 127.example.com may point anywhere.
bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// https anywhere; plain http only to this machine, where nothing on the way can read it.
bool allowed_address(std::string_view url) {
    std::string lowered = ascii::lowered(url.substr(0, 8));
    if (lowered.starts_with("https://")) return true;
    if (!lowered.starts_with("http://")) return false;
    auto host = net::url_host(url);
    return host && is_loopback(*host);
}

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto path = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path));
}

// The absolute address a Location header names, seen from `from`.
std::string resolve_location(std::string_view from, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return std::string(from.substr(0, from.find("://") + 1)) + std::string(location);
    std::string origin = origin_of(from);
    if (location.starts_with("/")) return origin + std::string(location);
    std::string_view path = std::string_view(from).substr(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    auto slash = path.rfind('/');
    std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
    return origin + dir + std::string(location);
}

struct Fetched {
    int status = 0;
    bool too_large = false;  // announced or sent past the cap; the rest was not read
};

// Where a fetched body goes, piece by piece: only a successful final answer's.
using Sink = std::function<Status(std::string_view piece)>;

// GET with redirects followed by hand, so that every address on the way passes
// allowed_address. A body announced or sent past `max_bytes` is not read on.
Result<Fetched> fetch(const net::HttpClient& client, std::string url, std::size_t max_bytes, Clock::time_point deadline,
                      const Sink& sink) {
    for (int hop = 0;; ++hop) {
        if (!allowed_address(url)) {
            return fail("Refusing to download an update from an address that is not https: " + net::redact_url(url));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return fail("error sending request for url (" + net::redact_url(url) + "): operation timed out");
        }
        net::Request request = net::Request::get(url);
        request.total_timeout = left;
        Fetched out;
        std::size_t received = 0;
        Status written;
        net::StreamCallbacks callbacks;
        callbacks.on_head = [&](const net::Response& h) {
            out.status = h.status;
            if (h.status < 200 || h.status > 299) return false;  // the status and Location are all it says
            std::uint64_t announced = 0;
            if (auto length = h.header("content-length")) {
                auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
                if (ec == std::errc() && end == length->data() + length->size() && announced > max_bytes) {
                    out.too_large = true;
                    return false;
                }
            }
            return true;
        };
        callbacks.on_data = [&](std::string_view data) {
            if (data.size() > max_bytes - received) {
                out.too_large = true;
                return false;
            }
            received += data.size();
            written = sink(data);
            return bool(written);
        };
        auto head = client.stream(request, callbacks);
        if (!written) return fail(written.error());
        if (out.too_large) return out;
        if (!head) return fail(head.error().message);
        auto location = head->header("location");
        bool redirect =
            out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 || out.status == 308;
        if (!redirect || !location || hop >= kMaxRedirects) return out;
        url = resolve_location(url, *location);
    }
}

Result<std::string> decode_key(std::string_view hex) {
    if (hex.empty()) return fail("This build has no update signing key, so it cannot install updates");
    std::string key(crypto_sign_PUBLICKEYBYTES, '\0');
    size_t length = 0;
    if (hex.size() != 2 * crypto_sign_PUBLICKEYBYTES ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(), hex.size(), nullptr,
                       &length, nullptr) != 0 ||
        length != key.size()) {
        return fail("The update signing key is not 64 hex digits");
    }
    return key;
}

Status verify(std::string_view file, std::string_view signature, std::string_view key) {
    if (sodium_init() < 0) return fail("Update verification failed: the signature library could not start");
    if (signature.size() != crypto_sign_BYTES) {
        return fail("Update verification failed: the signature is not a 64-byte Ed25519 signature");
    }
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                                    reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        return fail("Update verification failed: the signature does not match the file");
    }
    if (!is_native_executable(file)) {
        return fail("Update verification failed: the file is not an executable program for this machine");
    }
    return {};
}

// What every build carries, so that an installer can tell a file's version without running
// it. Searched for by its own first bytes, so the search text is no second copy.
[[gnu::used]] constexpr char kVersionMarker[] =
    "\x7f"
    "tarvenix-version=0.1.0\n";
constexpr size_t kMarkerPrefix = sizeof "\x7f" "tarvenix-version=" - 1;
static_assert(std::string_view(kVersionMarker).substr(kMarkerPrefix) == std::string(CURRENT_VERSION) + "\n");

Status check_version(std::string_view file, std::string_view offered) {
    auto carried = carried_version(file);
    if (!carried) return fail("Refusing update: the file carries no version");
    if (*carried != offered) {
        return fail("Refusing update: the file carries version " + *carried + ", not the offered " +
                    std::string(offered));
    }
    return check_newer(*carried);
}

Status os_failure(int code) { return fail(os_error_text(code)); }

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// "." + name + ".update-" and six letters or digits: what installations name their copies
// beside the program (mkstemp's pattern).
std::string copy_prefix(const std::filesystem::path& executable) {
    return "." + executable.filename().string() + ".update-";
}

bool is_copy_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The new program's copy beside the executable, under a temporary name, written as the
// download arrives; removed unless it was put in place.
class NewCopy {
public:
    static Result<NewCopy> create(const std::filesystem::path& executable) {
        std::string name = (executable.parent_path() / (copy_prefix(executable) + "XXXXXX")).string();
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        NewCopy copy(name, fd);
        if (::fchmod(fd, 0755) != 0) return fail(os_error_text(errno));
        return copy;
    }
    NewCopy(NewCopy&& other) noexcept
        : path_(std::exchange(other.path_, {})),
          fd_(std::exchange(other.fd_, -1)),
          map_(std::exchange(other.map_, nullptr)),
          size_(other.size_) {}
    NewCopy& operator=(NewCopy&&) = delete;
    ~NewCopy() {
        if (map_) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Synced, and the bytes as they lie on disk (mapped, not read into memory).
    Result<std::string_view> synced_bytes() {
        if (::fsync(fd_) != 0) return fail(os_error_text(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
        size_ = static_cast<size_t>(st.st_size);
        if (size_ == 0) return std::string_view();
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (at == MAP_FAILED) return fail(os_error_text(errno));
        map_ = at;
        return std::string_view(static_cast<const char*>(at), size_);
    }
    // Renamed into place: nothing left to remove.
    void placed() { path_.clear(); }

private:
    NewCopy(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    void* map_ = nullptr;
    size_t size_ = 0;
};

void sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// A second name for the running program beside it, of the copies' kind.
Result<std::filesystem::path> link_beside(const std::filesystem::path& executable) {
    static constexpr std::string_view kLetters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != sizeof random) return fail(os_error_text(errno));
        std::string name = copy_prefix(executable);
        for (unsigned char r : random) name += kLetters[r % kLetters.size()];
        auto path = executable.parent_path() / name;
        if (::link(executable.c_str(), path.c_str()) == 0) return path;
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

// The previous program gets its second name (exe.old) first, then the new one is renamed
// over the path in one step: at every moment a whole program is at the path.
Status replace_executable(const std::filesystem::path& executable, NewCopy& fresh,
                          const std::function<void(InstallStep)>& on_step) {
    auto old = old_executable_path(executable);
    auto kept = link_beside(executable);
    if (!kept) return fail(kept.error());
    if (::rename(kept->c_str(), old.c_str()) != 0) {  // replaces a file left by an earlier update
        int code = errno;
        ::unlink(kept->c_str());
        return os_failure(code);
    }
    if (on_step) on_step(InstallStep::kOldKept);
    if (::rename(fresh.path().c_str(), executable.c_str()) != 0) return os_failure(errno);
    fresh.placed();
    if (on_step) on_step(InstallStep::kReplaced);
    sync_folder(executable.parent_path());
    return {};
}

// Only the standard streams go over into the new program: a listening socket inherited
// from here would keep the port from the restarted server.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd >= first) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// Below 3 a descriptor would stand for a standard stream in the programs started from here.
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool own_variable(std::string_view entry) {
    return std::ranges::any_of(kOwnVariables, [&](std::string_view name) {
        return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    });
}

// The environment as the program holds it, without what a restart passes on.
std::vector<std::string> handed_on_environment() {
    auto environment = platform::env::snapshot();
    std::erase_if(environment, [](const std::string& e) { return own_variable(e); });
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

void set_close_on_exec(int fd, bool on) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0);
}

std::string duration_text(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

int start_timeout_ms() {
    auto text = platform::env::get(kStartTimeoutVariable);
    int ms = 0;
    if (!text) return kDefaultStartTimeoutMs;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    return ec == std::errc() && end == text->data() + text->size() && ms > 0 ? ms : kDefaultStartTimeoutMs;
}

// How a tried version ended.
enum class Trial { kConfirmed, kFailed, kStopped };

// Starts `exe` as a trial in a process group of its own (Ctrl+C is this process's to take),
// its standard input and output on /dev/null, and waits until it confirms its start, fails,
// or `stop_fd` (a signalfd) says that this process is to stop; the trial is ended then.
Trial try_new_version(const std::string& exe, char** argv, std::vector<std::string> environment, int slot_fd,
                      int stop_fd, int timeout_ms, std::string& reason) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || (ready[1] = above_standard_streams(ready[1])) < 0 ||
        (ready[0] = above_standard_streams(ready[0])) < 0) {
        reason = "the new version could not be started: " + os_error_text(errno);
        return Trial::kFailed;
    }
    environment.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(ready[1]));
    environment.push_back(std::string(kTrialVariable) + "=1");
    auto envp = pointers(environment);
    std::string exec_failed = std::string(1, kExecFailed) + "the new version could not be started: ";
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);  // its writes to the terminal go through from the background
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (slot_fd >= 0) ::close(slot_fd);  // the slot stays with this process alone
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (null > 2) ::close(null);
        }
        set_close_on_exec(ready[1], false);
        ::execve(exe.c_str(), argv, envp.data());
        exec_failed += os_error_text(errno);
        (void)!::write(ready[1], exec_failed.data(), exec_failed.size());
        ::_exit(127);
    }
    ::close(ready[1]);
    if (child < 0) {
        reason = "the new version could not be started: " + os_error_text(errno);
        ::close(ready[0]);
        return Trial::kFailed;
    }
    ::setpgid(child, child);  // whichever of the two comes first

    Trial outcome = Trial::kFailed;
    reason = "the new version ended before it was listening";
    std::string failure;  // after kExecFailed, why
    bool exec_failure = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool waiting = true; waiting;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            reason = "the new version did not confirm its start within " + duration_text(timeout_ms);
            break;
        }
        pollfd fds[2] = {{ready[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (fds[1].revents != 0) {
            signalfd_siginfo taken;
            (void)!::read(stop_fd, &taken, sizeof taken);  // taken here, never delivered
            outcome = Trial::kStopped;
            break;
        }
        char got[256];
        ssize_t n = ::read(ready[0], got, sizeof got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (exec_failure) reason = failure;
            break;
        }
        for (ssize_t i = 0; i < n && waiting; ++i) {
            if (exec_failure) {
                failure += got[i];
            } else if (got[i] == kExecFailed && failure.empty()) {
                exec_failure = true;
            } else if (got[i] == kReady) {
                outcome = Trial::kConfirmed;
                waiting = false;
            } else if (got[i] == kStopped) {
                outcome = Trial::kStopped;
                waiting = false;
            }  // anything else says nothing
        }
    }
    // Ended in every case: confirmed, it has nothing left to do, and the port must be free.
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    ::close(ready[0]);
    return outcome;
}

// Puts the previous version back at the executable's path.
bool put_back(const std::string& exe) { return ::rename(old_executable_path(exe).c_str(), exe.c_str()) == 0; }

}  // namespace

std::string_view build_public_key() { return TARVENIX_UPDATE_PUBLIC_KEY; }

Status check_newer(std::string_view version) {
    if (!is_newer(version, CURRENT_VERSION)) {
        return fail("Refusing update: version " + std::string(version) + " is not newer than the running " +
                    std::string(CURRENT_VERSION));
    }
    return {};
}

Status check_signing_key(std::string_view public_key_hex) {
    if (auto key = decode_key(public_key_hex); !key) return fail(key.error());
    return {};
}

std::optional<std::string> carried_version(std::string_view file) {
    auto at = file.find(std::string_view(kVersionMarker, kMarkerPrefix));
    if (at == std::string_view::npos) return std::nullopt;
    auto value = file.substr(at + kMarkerPrefix, 64);
    auto end = value.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(value.substr(0, end));
}

Result<InstallSlot> InstallSlot::try_take(const std::filesystem::path& executable) {
    auto lock = fs::FileLock::try_acquire(executable);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail(std::string(kUpdateInProgress));
    return InstallSlot(std::move(**lock));
}

Result<InstallSlot> InstallSlot::try_take() { return try_take(platform::executable_path()); }

void remove_install_leftovers(const std::filesystem::path& executable) {
    if (executable.empty()) return;
    auto slot = InstallSlot::try_take(executable);
    if (!slot) return;  // an installation under way (or its restart) still needs them
    std::error_code ec;
    std::filesystem::remove(old_executable_path(executable), ec);
    const std::string prefix = copy_prefix(executable);
    for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_copy_name(it->path().filename().string(), prefix)) ::unlink(it->path().c_str());
    }
}

std::filesystem::path old_executable_path(const std::filesystem::path& executable) {
    auto old = executable;
    old.replace_extension("exe.old");
    return old;
}

Status download_and_replace_binary(std::string_view download_url, std::string_view version, InstallSlot& slot,
                                   const InstallOptions& options) {
    auto key = decode_key(options.public_key_hex ? std::string_view(*options.public_key_hex) : build_public_key());
    if (!key) return fail(key.error());
    auto executable = options.executable.value_or(platform::executable_path());
    if (executable.empty()) return os_failure(ENOENT);
    auto deadline = Clock::now() + options.timeout;
    net::HttpClient client;
    // Streamed to its copy beside the program: never held in memory, never at the path
    // before it is verified.
    auto fresh = NewCopy::create(executable);
    if (!fresh) return fail(fresh.error());
    bool first_piece = true;
    auto file = fetch(client, std::string(download_url), options.max_bytes, deadline, [&](std::string_view piece) {
        Status written = write_all(fresh->fd(), piece);
        if (written && std::exchange(first_piece, false) && options.on_step) options.on_step(InstallStep::kWriting);
        return written;
    });
    if (!file) return fail(file.error());
    if (file->status < 200 || file->status > 299) {
        return fail("Failed to download update binary. Server returned: " + net::status_text(file->status));
    }
    if (file->too_large) {
        return fail("Update verification failed: the file is larger than " + byte_size_text(options.max_bytes));
    }
    std::string signature_bytes;
    auto signature =
        fetch(client, std::string(download_url) + ".sig", 4 * crypto_sign_BYTES, deadline, [&](std::string_view piece) {
            signature_bytes.append(piece);
            return Status{};
        });
    if (!signature) return fail(signature.error());
    if (signature->status < 200 || signature->status > 299) {
        return fail("Failed to download update signature. Server returned: " + net::status_text(signature->status));
    }
    auto bytes = fresh->synced_bytes();
    if (!bytes) return fail(bytes.error());
    if (auto checked = verify(*bytes, signature->too_large ? std::string_view() : signature_bytes, *key); !checked) {
        return checked;
    }
    if (auto checked = check_version(*bytes, version); !checked) return checked;
    if (options.on_step) options.on_step(InstallStep::kWritten);
    auto replaced = replace_executable(executable, *fresh, options.on_step);
    if (replaced) slot.installed_ = version;
    return replaced;
}

Status download_and_replace_binary(std::string_view download_url, std::string_view version,
                                   const InstallOptions& options) {
    auto slot = InstallSlot::try_take(options.executable.value_or(platform::executable_path()));
    if (!slot) return fail(slot.error());
    return download_and_replace_binary(download_url, version, *slot, options);
}

std::vector<std::string> process_arguments() {
    auto cmdline = fs::read_file("/proc/self/cmdline");
    std::vector<std::string> out;
    if (!cmdline) return out;
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (!first) out.emplace_back(rest.substr(0, end));
        first = false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

void restart_self(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const InstallSlot& slot, const std::filesystem::path& supervisor) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (executable.empty()) std::_Exit(0);
    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto argv = pointers(words);
    auto environment = handed_on_environment();
    auto envp = pointers(environment);
    int slot_fd = ::fcntl(slot.descriptor(), F_DUPFD_CLOEXEC, 3);  // none below 3, where a stream would be
    std::vector<std::string> restart_environment = environment;
    restart_environment.push_back(std::string(kRestartVariable) + "=" + executable.string());
    if (slot_fd >= 0) restart_environment.push_back(std::string(kSlotFdVariable) + "=" + std::to_string(slot_fd));
    if (!slot.installed_version().empty()) {
        restart_environment.push_back(std::string(kInstalledVariable) + "=" + slot.installed_version());
    }
    auto restart_envp = pointers(restart_environment);
    close_on_exec_from(3);
    set_close_on_exec(slot_fd, false);
    // The daemon blocks its stop signals in every thread; the programs after it start as this one did.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // This process carries the restart out as this program, afresh: it keeps its pid, its
    // terminal and its place as the child of whoever started it, whichever version it ends up running.
    std::string program = supervisor.empty() ? "/proc/self/exe" : supervisor.string();
    ::execve(program.c_str(), argv.data(), restart_envp.data());
    // No way to try it first: the new version itself.
    set_close_on_exec(slot_fd, true);
    ::execve(words[0].c_str(), argv.data(), envp.data());
    std::_Exit(0);
}

void restart_self(const InstallSlot& slot) { restart_self(platform::executable_path(), process_arguments(), slot); }

void carry_out_restart_if_asked(char** argv) {
    const char* executable = ::getenv(std::string(kRestartVariable).c_str());
    if (!executable) return;
    auto no_color = platform::env::get("NO_COLOR");
    log::init(platform::env::get("TARVENIX_LOG").value_or(""), !no_color || no_color->empty());
    const std::string exe = executable;
    auto slot_text = platform::env::get(kSlotFdVariable);
    const int slot_fd = slot_text ? std::atoi(slot_text->c_str()) : -1;
    const std::string installed = platform::env::get(kInstalledVariable).value_or("");
    auto environment = handed_on_environment();

    // Ctrl+C, SIGTERM and a closed terminal meanwhile are taken here.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    std::string reason;
    Trial outcome = try_new_version(exe, argv, environment, slot_fd, stop_fd, start_timeout_ms(), reason);
    if (outcome == Trial::kStopped) {
        (void)put_back(exe);
        log::get("tarvenix")
            ->error(
                "Update abandoned: the new version was stopped before it was listening; the previous version is put "
                "back.");
        std::cout << "Shutting down...\n" << std::flush;
        std::fflush(stderr);
        ::_exit(0);
    }
    // The version that runs next takes the stop signals as the daemon always does.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    set_close_on_exec(slot_fd, true);  // free once this process runs a version
    if (outcome == Trial::kConfirmed) {
        auto envp = pointers(environment);
        ::execve(exe.c_str(), argv, envp.data());
        reason = "the new version could not be started: " + os_error_text(errno);
    }
    // The previous version again, in this same process; its start logs why.
    environment.push_back(std::string(kRolledBackVariable) + "=" + reason);
    if (!installed.empty()) environment.push_back(std::string(kFailedVersionVariable) + "=" + installed);
    auto envp = pointers(environment);
    std::string previous = put_back(exe) ? exe : "/proc/self/exe";  // else this program, the previous one
    ::execve(previous.c_str(), argv, envp.data());
    std::string line =
        "Update rolled back, but the previous version could not be started: " + os_error_text(errno) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    ::_exit(1);
}

std::unique_ptr<AdoptedRestart> adopt_restart() {
    if (auto why = platform::env::get(kRolledBackVariable)) {
        platform::env::unset(kRolledBackVariable);
        log::get("tarvenix")->error("Update rolled back: {}; the previous version runs again.", *why);
    }
    std::string rolled_back_version;
    if (auto version = platform::env::get(kFailedVersionVariable)) {
        platform::env::unset(kFailedVersionVariable);
        rolled_back_version = *version;
    }
    bool trial = false;
    if (platform::env::get(kTrialVariable)) {
        platform::env::unset(kTrialVariable);
        trial = true;
    }
    int ready_fd = -1;
    if (auto fd = platform::env::get(kReadyFdVariable)) {
        platform::env::unset(kReadyFdVariable);
        int n = std::atoi(fd->c_str());
        // Kept from the programs this one starts: only this program's own end may close it.
        if (n > 2 && ::fcntl(n, F_SETFD, FD_CLOEXEC) == 0) ready_fd = n;
    }
    return std::unique_ptr<AdoptedRestart>(new AdoptedRestart(ready_fd, trial, std::move(rolled_back_version)));
}

std::string AdoptedRestart::take_rolled_back_version() {
    std::lock_guard lock(mutex_);
    return std::exchange(rolled_back_version_, std::string());
}

void AdoptedRestart::confirm() {
    int fd = ready_fd_.exchange(-1);
    if (fd >= 0) {
        (void)!::write(fd, &kReady, 1);
        ::close(fd);
    }
    // Its work is done: the restart now runs this version in the operator's process.
    if (trial_) std::_Exit(0);
}

void AdoptedRestart::abandon() {
    int fd = ready_fd_.exchange(-1);
    if (fd < 0) return;
    log::get("tarvenix")
        ->error(
            "Update abandoned: the new version was stopped before it was listening; the previous version is put back.");
    (void)!::write(fd, &kStopped, 1);
    ::close(fd);
}

void web_update_task(std::string version, std::string download_url, InstallSlot slot, const WebUpdateOptions& options) {
    std::cout << "[*] Update triggered from Web UI. Downloading version " << version << "...\n" << std::flush;
    std::this_thread::sleep_for(options.delay);
    if (auto installed = download_and_replace_binary(download_url, version, slot, options.install); !installed) {
        std::string line = "[!] Self-update failed: " + installed.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    std::cout << "[+] Update complete. Restarting Tarvenix...\n" << std::flush;
    if (options.restart) {
        options.restart();
    } else {
        restart_self(slot);
    }
}

}  // namespace tarvenix::update
