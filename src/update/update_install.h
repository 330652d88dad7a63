// Installing a new version: download the file and its detached Ed25519 signature, check
// both, put the file in place of the running program (the previous one kept as
// <name>.exe.old) and start the program again.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace tarvenix::update {

inline constexpr std::string_view kUpdateInProgress = "An update is already in progress.";
inline constexpr std::size_t kMaxUpdateBytes = std::size_t{256} << 20;

// The Ed25519 public key fixed when building, as hex; empty when the build has none.
std::string_view build_public_key();
// Fails, as an installation would, when `public_key_hex` is no usable key (none included).
Status check_signing_key(std::string_view public_key_hex);

// Fails, as an installation would, when `version` is not newer than CURRENT_VERSION.
Status check_newer(std::string_view version);

struct InstallOptions {
    std::optional<std::filesystem::path> executable;  // none: the running program's file
    std::optional<std::string> public_key_hex;        // none: build_public_key()
    std::size_t max_bytes = kMaxUpdateBytes;
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // file and signature together
};

// The right to install over one program file, held by one installation at a time across
// every process (the daemon's loop, a trigger, an `update` command): a lock on a file beside
// the program, released when the slot goes. A restart's watcher keeps it until the new
// version confirms its start or the previous one is back.
class InstallSlot {
public:
    // Fails with kUpdateInProgress while another installation holds it.
    static Result<InstallSlot> try_take(const std::filesystem::path& executable);
    // For the running program's file.
    static Result<InstallSlot> try_take();
    InstallSlot(InstallSlot&&) noexcept = default;
    InstallSlot& operator=(InstallSlot&&) = delete;

    int descriptor() const { return lock_.descriptor(); }
    // The version this slot's installation put in place; empty before one.
    const std::string& installed_version() const { return installed_; }

private:
    friend Status download_and_replace_binary(std::string_view, std::string_view, InstallSlot&,
                                              const InstallOptions&);
    explicit InstallSlot(fs::FileLock lock) : lock_(std::move(lock)) {}
    fs::FileLock lock_;
    std::string installed_;
};

// <path> with its extension replaced by "exe.old": tarvenix.exe -> tarvenix.exe.old,
// tarvenix -> tarvenix.exe.old.
std::filesystem::path old_executable_path(const std::filesystem::path& executable);

// The version a program file carries (the marker every build holds), read without running
// it; none when it carries none.
std::optional<std::string> carried_version(std::string_view file);

// Downloads `download_url` and `download_url` + ".sig" (https only; http only to the
// loopback address), checks the signature against the key, that the file is an executable
// for this machine and no larger than the cap, and that the version it carries is `version`
// (the release record's) and newer than CURRENT_VERSION, so that a signed older build cannot
// come back. Only then replaces the executable: the new file is written beside it, synced and
// renamed into place, the previous one moved to old_executable_path (put back when the last
// rename fails). Nothing on disk changes when anything before the replacement fails.
Status download_and_replace_binary(std::string_view download_url, std::string_view version, InstallSlot& slot,
                                   const InstallOptions& options = {});
// The same, taking the slot of the file it replaces; fails with kUpdateInProgress while
// another installation runs.
Status download_and_replace_binary(std::string_view download_url, std::string_view version,
                                   const InstallOptions& options = {});

// Starts `executable` in place of this process with `arguments` (not the program name), the
// environment as the program holds it (platform/env.h), the same working folder and standard
// streams, no other open descriptor; this process then ends with status 0 whatever happens.
// A watcher process, holding `slot`, waits until the new program confirms its start
// (confirm_restart), then removes old_executable_path. When the new program cannot be
// started, or ends before confirming, the watcher puts the previous program back and starts
// that with the same arguments, which logs why and learns the version that failed
// (take_rolled_back_version). When it was stopped before confirming (abandon_restart), the
// previous program is put back and not started.
[[noreturn]] void restart_self(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               const InstallSlot& slot);
// The running program's file with the arguments this process was started with.
[[noreturn]] void restart_self(const InstallSlot& slot);

// At every start, once logging is installed: logs at ERROR why an update was rolled back
// when it was, and takes over the confirmation a restart waits for, if any.
void adopt_restart();
// Once: the version an update put in place that was rolled back before this process
// started; empty when none.
std::string take_rolled_back_version();
// The restarted program is up (its web server listens): the watcher may go. Once; no-op
// when nothing waits.
void confirm_restart();
// The restarted program was told to stop before it confirmed: the watcher puts the previous
// program back without starting it. No-op when nothing waits.
void abandon_restart();

// This process's arguments after the program name.
std::vector<std::string> process_arguments();

struct WebUpdateOptions {
    InstallOptions install;
    std::chrono::milliseconds delay{std::chrono::seconds(1)};
    std::function<void()> restart;  // empty: restart_self()
};

// The task the trigger route starts: announces the version, waits, installs, restarts; a
// failure goes to standard error and the program keeps running.
void web_update_task(std::string version, std::string download_url, InstallSlot slot,
                     const WebUpdateOptions& options = {});

}  // namespace tarvenix::update
