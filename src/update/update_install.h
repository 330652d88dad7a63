// Installing a new version: download the file and its detached Ed25519 signature, check
// both, put the file in place of the running program (the previous one kept as
// <name>.exe.old) and start the program again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// The points of an installation at which a test can stop it, as a kill would.
enum class InstallStep {
    kWriting,   // the first piece of the new file is in its temporary copy
    kWritten,   // the temporary copy is complete, synced and verified
    kOldKept,   // the previous program is kept at old_executable_path too
    kReplaced,  // the new program is at the executable's path
};

struct InstallOptions {
    std::optional<std::filesystem::path> executable;  // none: the running program's file
    std::optional<std::string> public_key_hex;        // none: build_public_key()
    std::size_t max_bytes = kMaxUpdateBytes;
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // file and signature together
    std::function<void(InstallStep)> on_step;                     // for tests
};

// The right to install over one program file, held by one installation at a time across
// every process (the daemon's loop, a trigger, an `update` command): a lock on a file beside
// the program, released when the slot goes. A restart keeps it until the new version has
// confirmed its start or the previous one is back.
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
    friend Status download_and_replace_binary(std::string_view, std::string_view, InstallSlot&, const InstallOptions&);
    explicit InstallSlot(fs::FileLock lock) : lock_(std::move(lock)) {}
    fs::FileLock lock_;
    std::string installed_;
};

// <path> with its extension replaced by "exe.old": tarvenix.exe -> tarvenix.exe.old,
// tarvenix -> tarvenix.exe.old.
std::filesystem::path old_executable_path(const std::filesystem::path& executable);

// At every start: unless an installation holds the slot of `executable`, removes what earlier
// ones left beside it: old_executable_path and the copies a kill cut short.
void remove_install_leftovers(const std::filesystem::path& executable);

// The version a program file carries (the marker every build holds), read without running
// it; none when it carries none.
std::optional<std::string> carried_version(std::string_view file);

// Downloads `download_url` and `download_url` + ".sig" (https only; http only to the
// loopback address), checks the signature against the key, that the file is an executable
// for this machine and no larger than the cap (an announced length over it is refused before
// reading), and that the version it carries is `version` (the release record's) and newer
// than CURRENT_VERSION, so that a signed older build cannot come back. The file is streamed
// to a copy beside the executable, never held in memory. Only then replaces the executable:
// the previous one gets a second name, old_executable_path, and the synced copy is renamed
// over the path, so that a program is there at every moment. Nothing but that copy, removed
// again, changes on disk when anything before the replacement fails.
Status download_and_replace_binary(std::string_view download_url, std::string_view version, InstallSlot& slot,
                                   const InstallOptions& options = {});
// The same, taking the slot of the file it replaces; fails with kUpdateInProgress while
// another installation runs.
Status download_and_replace_binary(std::string_view download_url, std::string_view version,
                                   const InstallOptions& options = {});

// Runs `executable` in this process with `arguments` (not the program name), the environment
// as the program holds it (platform/env.h), the same working folder and standard streams, no
// other open descriptor, once it has shown that it comes up. This process first becomes
// `supervisor` (empty: this program's own file) again, which keeps `slot` and tries the new
// version in a child: that child confirms its start (AdoptedRestart::confirm) and ends, and the new
// version then runs in this process. When it cannot be started, ends before confirming, or
// has not confirmed within TARVENIX_UPDATE_START_TIMEOUT_MS (60 s), it is ended and the
// previous program, put back in place, runs in this process instead with the same arguments;
// it logs why and learns the version that failed (AdoptedRestart). When the trial
// was stopped (AdoptedRestart::abandon), or this process is told to stop meanwhile, the previous
// program is put back and this process ends with status 0, as a stopped daemon does.
[[noreturn]] void restart_self(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               const InstallSlot& slot, const std::filesystem::path& supervisor = {});
// The running program's file with the arguments this process was started with.
[[noreturn]] void restart_self(const InstallSlot& slot);

// First thing in main(), with its argv: when this process is a restart being carried out
// (restart_self), carries it out and never returns; otherwise returns at once.
void carry_out_restart_if_asked(char** argv);

// What this start learnt from the restart that ran it (adopt_restart). One per process, owned
// by the daemon's services for as long as the process runs; safe to use from any thread.
class AdoptedRestart {
public:
    AdoptedRestart(const AdoptedRestart&) = delete;
    AdoptedRestart& operator=(const AdoptedRestart&) = delete;

    // This start is a restart's trial of a new version: it only shows that the version comes
    // up, and ends once it has confirmed.
    bool is_trial() const { return trial_; }
    // Once: the version an update put in place that was rolled back before this process
    // started; empty when none.
    std::string take_rolled_back_version();
    // The restarted program is up (its web server listens): the restart may go on. Once; no-op
    // when nothing waits. A trial start ends here, with status 0.
    void confirm();
    // The restarted program was told to stop before it confirmed: the previous program is put
    // back and not started. No-op when nothing waits.
    void abandon();

private:
    friend std::unique_ptr<AdoptedRestart> adopt_restart();
    AdoptedRestart(int ready_fd, bool trial, std::string rolled_back_version)
        : ready_fd_(ready_fd), trial_(trial), rolled_back_version_(std::move(rolled_back_version)) {}

    std::atomic<int> ready_fd_;  // the confirmation a restart waits for; -1 once told or when none
    const bool trial_;
    std::mutex mutex_;  // guards rolled_back_version_
    std::string rolled_back_version_;
};

// At every start, once logging is installed: logs at ERROR why an update was rolled back
// when it was, and takes over the confirmation a restart waits for, if any.
std::unique_ptr<AdoptedRestart> adopt_restart();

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
