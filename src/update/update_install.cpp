#include "update/update_install.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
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

// What a restart hands to the new program and the watcher hands back to the old one.
constexpr std::string_view kReadyFdVariable = "TARVENIX_UPDATE_READY_FD";
constexpr std::string_view kRolledBackVariable = "TARVENIX_UPDATE_FAILED";
constexpr std::string_view kFailedVersionVariable = "TARVENIX_UPDATE_FAILED_VERSION";
constexpr char kReady = 'R';
constexpr char kExecFailed = 'E';
constexpr char kStopped = 'S';

std::atomic<int> g_ready_fd{-1};  // the confirmation a restart waits for, once adopted
std::mutex g_rolled_back_mutex;
std::string g_rolled_back_version;  // guarded by g_rolled_back_mutex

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
    std::string body;
};

// GET with redirects followed by hand, so that every address on the way passes
// allowed_address; the body is cut off past `max_bytes`.
Result<Fetched> fetch(const net::HttpClient& client, std::string url, std::size_t max_bytes,
                      Clock::time_point deadline, bool& too_large) {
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
        too_large = false;
        net::StreamCallbacks callbacks;
        callbacks.on_head = [&](const net::Response& h) {
            out.status = h.status;
            return true;
        };
        callbacks.on_data = [&](std::string_view data) {
            if (data.size() > max_bytes - out.body.size()) {
                too_large = true;
                return false;
            }
            out.body.append(data);
            return true;
        };
        auto head = client.stream(request, callbacks);
        if (!head && !too_large) return fail(head.error().message);
        if (too_large) return out;
        auto location = head->header("location");
        bool redirect = out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 ||
                        out.status == 308;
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
[[gnu::used]] constexpr char kVersionMarker[] = "\x7f" "tarvenix-version=0.1.0\n";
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

// The new file beside the executable, complete and synced, under a temporary name.
Result<std::filesystem::path> write_beside(const std::filesystem::path& executable, std::string_view bytes) {
    std::string name = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(os_error_text(errno));
    Status written = ::fchmod(fd, 0755) == 0 ? write_all(fd, bytes) : os_failure(errno);
    if (written && ::fsync(fd) != 0) written = os_failure(errno);
    if (::close(fd) != 0 && written) written = os_failure(errno);
    if (!written) {
        ::unlink(name.c_str());
        return fail(written.error());
    }
    return std::filesystem::path(name);
}

void sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status replace_executable(const std::filesystem::path& executable, std::string_view bytes) {
    if (executable.empty()) return os_failure(ENOENT);
    auto fresh = write_beside(executable, bytes);
    if (!fresh) return fail(fresh.error());
    auto old = old_executable_path(executable);
    if (fs::entry_exists(old)) ::unlink(old.c_str());  // a failure shows in the rename below
    if (::rename(executable.c_str(), old.c_str()) != 0) {
        int code = errno;
        ::unlink(fresh->c_str());
        return os_failure(code);
    }
    if (::rename(fresh->c_str(), executable.c_str()) != 0) {
        int code = errno;
        (void)::rename(old.c_str(), executable.c_str());
        ::unlink(fresh->c_str());
        return os_failure(code);
    }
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

// Closes every descriptor from 3 on but `a` and `b`; plain system calls only.
void close_all_but(int a, int b) {
    if (a > b) std::swap(a, b);
    unsigned from = 3;
    for (int keep : {a, b}) {
        if (keep < static_cast<int>(from)) continue;
        if (keep > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
        from = static_cast<unsigned>(keep) + 1;
    }
    ::close_range(from, ~0U, 0);
}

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

std::filesystem::path old_executable_path(const std::filesystem::path& executable) {
    auto old = executable;
    old.replace_extension("exe.old");
    return old;
}

Status download_and_replace_binary(std::string_view download_url, std::string_view version, InstallSlot& slot,
                                   const InstallOptions& options) {
    auto key = decode_key(options.public_key_hex ? std::string_view(*options.public_key_hex) : build_public_key());
    if (!key) return fail(key.error());
    auto deadline = Clock::now() + options.timeout;
    net::HttpClient client;
    bool too_large = false;
    auto file = fetch(client, std::string(download_url), options.max_bytes, deadline, too_large);
    if (!file) return fail(file.error());
    if (file->status < 200 || file->status > 299) {
        return fail("Failed to download update binary. Server returned: " + net::status_text(file->status));
    }
    if (too_large) {
        return fail("Update verification failed: the file is larger than " + byte_size_text(options.max_bytes));
    }
    auto signature = fetch(client, std::string(download_url) + ".sig", 4 * crypto_sign_BYTES, deadline, too_large);
    if (!signature) return fail(signature.error());
    if (signature->status < 200 || signature->status > 299) {
        return fail("Failed to download update signature. Server returned: " + net::status_text(signature->status));
    }
    if (auto checked = verify(file->body, too_large ? std::string_view() : signature->body, *key); !checked) {
        return checked;
    }
    if (auto checked = check_version(file->body, version); !checked) return checked;
    auto replaced = replace_executable(options.executable.value_or(platform::executable_path()), file->body);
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
                  const InstallSlot& slot) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (executable.empty()) std::_Exit(0);
    std::string exe = executable.string();
    std::string old = old_executable_path(executable).string();
    std::vector<std::string> words{exe};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = platform::env::snapshot();
    std::erase_if(environment, [](const std::string& e) {
        return e.starts_with(std::string(kReadyFdVariable) + "=") ||
               e.starts_with(std::string(kRolledBackVariable) + "=") ||
               e.starts_with(std::string(kFailedVersionVariable) + "=");
    });
    int ready[2];
    bool watched = ::pipe2(ready, O_CLOEXEC) == 0;
    if (watched) {
        ready[0] = above_standard_streams(ready[0]);
        ready[1] = above_standard_streams(ready[1]);
        watched = ready[0] >= 0 && ready[1] >= 0;
    }
    std::vector<char*> argv, old_envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Everything the watcher needs is made before the fork: after it, in a copy of a
    // process with threads, only plain system calls are safe.
    std::string rolled_back(kRolledBackVariable.size() + 1 + 512, '\0');
    std::memcpy(rolled_back.data(), kRolledBackVariable.data(), kRolledBackVariable.size());
    rolled_back[kRolledBackVariable.size()] = '=';
    std::string failed_version = std::string(kFailedVersionVariable) + "=" + slot.installed_version();
    for (auto& e : environment) old_envp.push_back(e.data());
    old_envp.push_back(rolled_back.data());
    if (!slot.installed_version().empty()) old_envp.push_back(failed_version.data());
    old_envp.push_back(nullptr);
    if (watched) environment.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(ready[1]));
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    close_on_exec_from(3);
    // The daemon blocks its stop signals in every thread; the new program starts as this one did.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    if (watched) {
        pid_t first = ::fork();
        if (first == 0) {
            // Forked twice, so that the watcher is nobody's child to wait for; no fork
            // handler runs in this copy of a process with threads.
            if (::_Fork() != 0) ::_exit(0);
            ::close(ready[1]);
            // The pipe and the slot, nothing else: a copy of the listening socket would keep the port.
            close_all_but(ready[0], slot.descriptor());
            char got[512];
            size_t have = 0;
            for (;;) {
                ssize_t n = ::read(ready[0], got + have, sizeof got - have);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                have += static_cast<size_t>(n);
                if (got[0] != kExecFailed || have == sizeof got) break;
            }
            char said = have > 0 ? got[0] : '\0';
            if (said == kReady) {
                ::unlink(old.c_str());
                ::_exit(0);
            }
            if (said == kStopped) ::_exit(::rename(old.c_str(), exe.c_str()) == 0 ? 0 : 1);
            // Anything else, or nothing at all: the new version did not come up.
            constexpr std::string_view kEnded = "the new version ended before it was listening";
            char* reason = rolled_back.data() + kRolledBackVariable.size() + 1;
            if (said == kExecFailed && have > 1) {
                std::memcpy(reason, got + 1, have - 1);
            } else {
                std::memcpy(reason, kEnded.data(), kEnded.size());
            }
            if (::rename(old.c_str(), exe.c_str()) != 0) ::_exit(1);
            ::execve(exe.c_str(), argv.data(), old_envp.data());
            ::_exit(1);
        }
        ::close(ready[0]);
        if (first > 0) {
            while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
            }
            ::fcntl(ready[1], F_SETFD, 0);  // the new program's end
        }  // else no watcher: the end closes at the exec, and nothing waits on it

    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    std::string why = std::string(1, kExecFailed) + "the new version could not be started: " + os_error_text(errno);
    if (watched) (void)!::write(ready[1], why.data(), std::min<size_t>(why.size(), 511));
    std::_Exit(0);
}

void restart_self(const InstallSlot& slot) { restart_self(platform::executable_path(), process_arguments(), slot); }

void adopt_restart() {
    if (auto why = platform::env::get(kRolledBackVariable)) {
        platform::env::unset(kRolledBackVariable);
        log::get("tarvenix")->error("Update rolled back: {}; the previous version runs again.", *why);
    }
    if (auto version = platform::env::get(kFailedVersionVariable)) {
        platform::env::unset(kFailedVersionVariable);
        std::lock_guard lock(g_rolled_back_mutex);
        g_rolled_back_version = *version;
    }
    auto fd = platform::env::get(kReadyFdVariable);
    if (!fd) return;
    platform::env::unset(kReadyFdVariable);
    int n = std::atoi(fd->c_str());
    // Kept from the programs this one starts: only this program's own end may close it.
    if (n > 2 && ::fcntl(n, F_SETFD, FD_CLOEXEC) == 0) g_ready_fd.store(n);
}

std::string take_rolled_back_version() {
    std::lock_guard lock(g_rolled_back_mutex);
    return std::exchange(g_rolled_back_version, std::string());
}

void confirm_restart() {
    int fd = g_ready_fd.exchange(-1);
    if (fd < 0) return;
    (void)!::write(fd, &kReady, 1);
    ::close(fd);
}

void abandon_restart() {
    int fd = g_ready_fd.exchange(-1);
    if (fd < 0) return;
    log::get("tarvenix")->error(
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
