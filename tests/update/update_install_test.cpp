#include "update/update_install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <elf.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "update/update_check.h"
#include "update/update_kit.h"

namespace tarvenix::update {
namespace {

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;
using testing::binary;
using testing::probe_bytes;
using testing::read_bytes;
using testing::SigningKey;
using testing::write_bytes;

constexpr std::string_view kRunning = "the running program";
constexpr std::string_view kLeftover = "left from an earlier update";

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class UpdateInstall : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        write_bytes(exe_, kRunning);
        write_bytes(old_, kLeftover);
    }
    InstallOptions options(std::string key) const {
        InstallOptions o;
        o.executable = exe_;
        o.public_key_hex = std::move(key);
        return o;
    }
    std::string url() const { return server_.base_url() + "/files/tarvenix"; }
    void expect_untouched() const {
        EXPECT_EQ(read_bytes(exe_), kRunning);
        EXPECT_EQ(read_bytes(old_), kLeftover);
        EXPECT_EQ(names_in(exe_.parent_path()), (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}))
            << "no temporary file stays behind";
    }

    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";
    std::filesystem::path old_ = temp_.path() / "bin" / "tarvenix.exe.old";
    SigningKey key_ = SigningKey::generate();
    FakeHttpServer server_;
};

TEST(UpdatePaths, OldNameReplacesTheExtension) {
    EXPECT_EQ(old_executable_path("/opt/t/tarvenix.exe"), "/opt/t/tarvenix.exe.old");
    EXPECT_EQ(old_executable_path("/opt/t/tarvenix"), "/opt/t/tarvenix.exe.old");
}

TEST_F(UpdateInstall, ASignedProgramReplacesTheRunningOneWhichIsKeptAsExeOld) {
    std::string program = probe_bytes();
    // Reached through a redirect, as release files often are.
    server_.on("GET", "/files/tarvenix", Reply{.status = 302, .headers = {{"Location", "/store/v2"}}});
    server_.on("GET", "/store/v2", binary(program));
    server_.on("GET", "/files/tarvenix.sig", binary(key_.sign(program)));

    auto installed = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_bytes(exe_), program);
    EXPECT_EQ(read_bytes(old_), kRunning) << "the earlier leftover gives way to the running program";
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(names_in(exe_.parent_path()), (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}));
}

TEST_F(UpdateInstall, EveryRefusedDownloadLeavesBothFilesAsTheyWere) {
    std::string program = probe_bytes();
    std::string other_arch = program;
    auto* header = reinterpret_cast<Elf64_Ehdr*>(other_arch.data());
    header->e_machine = header->e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    std::string script = "#!/bin/sh\necho new\n";
    SigningKey stranger = SigningKey::generate();

    struct Case {
        std::string name;
        Reply file;
        std::optional<Reply> signature;  // none: no signature file (404)
        size_t cap;
        std::string want;
    };
    const size_t cap = kMaxUpdateBytes;
    std::vector<Case> cases = {
        {"unsigned", binary(program), std::nullopt, cap,
         "Failed to download update signature. Server returned: 404 Not Found"},
        {"signature missing behind a large error page", binary(program), binary(std::string(4096, '<'), 404), cap,
         "Failed to download update signature. Server returned: 404 Not Found"},
        {"wrong signature", binary(program), binary(std::string(64, 'x')), cap,
         "Update verification failed: the signature does not match the file"},
        {"signed by another key", binary(program), binary(stranger.sign(program)), cap,
         "Update verification failed: the signature does not match the file"},
        {"signature of the wrong length", binary(program), binary(key_.sign(program).substr(0, 40)), cap,
         "Update verification failed: the signature is not a 64-byte Ed25519 signature"},
        {"not an ELF file", binary(script), binary(key_.sign(script)), cap,
         "Update verification failed: the file is not an executable program for this machine"},
        {"another architecture", binary(other_arch), binary(key_.sign(other_arch)), cap,
         "Update verification failed: the file is not an executable program for this machine"},
        {"over the cap", binary(program), binary(key_.sign(program)), program.size() - 1,
         "Update verification failed: the file is larger than " + std::to_string(program.size() - 1) + " bytes"},
        {"file missing", binary("no such file", 404), binary(key_.sign(program)), cap,
         "Failed to download update binary. Server returned: 404 Not Found"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        server.on("GET", "/files/tarvenix", c.file);
        if (c.signature) server.on("GET", "/files/tarvenix.sig", *c.signature);
        auto o = options(key_.public_hex);
        o.max_bytes = c.cap;
        auto installed = download_and_replace_binary(server.base_url() + "/files/tarvenix", "0.2.0", o);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message(), c.want) << c.name;
        expect_untouched();
    }
}

TEST(UpdateVersion, TheBuiltProgramCarriesItsOwnVersion) {
    EXPECT_EQ(carried_version(read_bytes(TARVENIX_BINARY)), std::string(CURRENT_VERSION));
    EXPECT_EQ(carried_version(probe_bytes("0.0.1")), "0.0.1");
    EXPECT_EQ(carried_version("#!/bin/sh\n"), std::nullopt);
}

// The version is read from the signed bytes: a correctly signed older build, or one whose
// file says another version than the release record, does not install.
TEST_F(UpdateInstall, OnlyASignedFileCarryingTheOfferedNewerVersionInstalls) {
    std::string unmarked = probe_bytes();
    unmarked.replace(unmarked.find("\x7ftarvenix-version="), 2, "xx");
    struct Case {
        std::string name;
        std::string file;
        std::string offered;
        std::string want;  // empty: installs
    };
    std::vector<Case> cases = {
        {"an older build", probe_bytes("0.0.1"), "0.0.1", "Refusing update: version 0.0.1 is not newer than the running 0.1.0"},
        {"the running version again", probe_bytes("0.1.0"), "0.1.0",
         "Refusing update: version 0.1.0 is not newer than the running 0.1.0"},
        {"an older build offered as newer", probe_bytes("0.0.1"), "0.2.0",
         "Refusing update: the file carries version 0.0.1, not the offered 0.2.0"},
        {"a build without a version", unmarked, "0.2.0", "Refusing update: the file carries no version"},
        {"a newer build", probe_bytes("0.1.1"), "0.1.1", ""},
        {"a version that is not dotted numbers", probe_bytes("0.10a"), "0.10a",
         "Refusing update: version 0.10a is not newer than the running 0.1.0"},
        {"a newer major version", probe_bytes("10.00"), "10.00", ""},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        testing::offer(server, c.offered, c.file, key_.sign(c.file));
        write_bytes(exe_, kRunning);
        auto installed = download_and_replace_binary(server.base_url() + "/files/tarvenix", c.offered,
                                                     options(key_.public_hex));
        if (c.want.empty()) {
            ASSERT_TRUE(installed) << c.name << ": " << installed.error().message();
            EXPECT_EQ(read_bytes(exe_), c.file) << c.name;
            continue;
        }
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message(), c.want) << c.name;
        EXPECT_EQ(read_bytes(exe_), kRunning) << c.name;
    }
}

TEST_F(UpdateInstall, RefusedBeforeAnyRequest) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    server_.on("GET", "/files/moved", Reply{.status = 301, .headers = {{"Location", "http://192.0.2.7/tarvenix"}}});
    struct Case {
        std::string name;
        std::string url;
        std::string key;
        std::string want;
    };
    std::vector<Case> cases = {
        {"build without a key", url(), "", "This build has no update signing key, so it cannot install updates"},
        {"malformed key", url(), "abcd", "The update signing key is not 64 hex digits"},
        {"plain http to another machine", "http://192.0.2.7/tarvenix", key_.public_hex,
         "Refusing to download an update from an address that is not https: http://192.0.2.7/tarvenix"},
        {"redirect to plain http", server_.base_url() + "/files/moved", key_.public_hex,
         "Refusing to download an update from an address that is not https: http://192.0.2.7/tarvenix"},
        {"plain http to a name that only looks like loopback", "http://127.0.0.1.example.com/tarvenix",
         key_.public_hex,
         "Refusing to download an update from an address that is not https: "
         "http://127.0.0.1.example.com/tarvenix"},
        {"another scheme", "ftp://127.0.0.1/tarvenix", key_.public_hex,
         "Refusing to download an update from an address that is not https: ftp://127.0.0.1/tarvenix"},
    };
    for (const auto& c : cases) {
        auto installed = download_and_replace_binary(c.url, "0.2.0", options(c.key));
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message(), c.want) << c.name;
        expect_untouched();
    }
    for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/files/moved") << "nothing else was fetched";
}

TEST_F(UpdateInstall, OneInstallationAtATime) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    {
        auto slot = InstallSlot::try_take(exe_);
        ASSERT_TRUE(slot);
        EXPECT_FALSE(InstallSlot::try_take(exe_));
        auto second = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "An update is already in progress.");
        EXPECT_EQ(server_.request_count(), 0u);
        expect_untouched();
    }
    auto after = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_TRUE(after) << "the slot is free again: " << after.error().message();
}

TEST_F(UpdateInstall, AFailedMoveAsideLeavesTheProgramAndNoTemporaryFile) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    // A folder in the way of exe.old: it cannot be removed, and nothing can be renamed onto it.
    std::filesystem::remove(old_);
    write_bytes(old_ / "keep", "x");
    auto installed = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(exe_), kRunning);
    EXPECT_EQ(names_in(exe_.parent_path()), (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}));
    EXPECT_EQ(names_in(old_), std::vector<std::string>{"keep"});
}

// What the process was started with after the program name, read apart from the installer.
std::vector<std::string> own_arguments() {
    std::string cmdline = read_bytes("/proc/self/cmdline");
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i < cmdline.size(); ++i) {
        if (cmdline[i] != '\0') continue;
        words.push_back(cmdline.substr(start, i - start));
        start = i + 1;
    }
    words.erase(words.begin());
    return words;
}

// No server of the fixture: the child must be forked before any thread of this process
// starts, or it may inherit a lock a starting thread held (the sanitizers' allocator's).
class UpdateRestart : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        write_bytes(exe_, kRunning);
        write_bytes(old_, kLeftover);
    }
    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";
    std::filesystem::path old_ = temp_.path() / "bin" / "tarvenix.exe.old";
    SigningKey key_ = SigningKey::generate();
};

TEST_F(UpdateRestart, TheRestartedProcessRunsTheNewFileWithTheSameArgumentsAndEnvironment) {
    auto port_file = temp_.path() / "port";
    auto out_file = temp_.path() / "probe.out";
    // Set in the program's own environment only: it reaches the new program only when the
    // restart hands that environment over.
    platform::env::set("UPDATE_PROBE_OUT", out_file.string());
    platform::env::set("UPDATE_PROBE_READY", "R");  // as a new version that comes up
    std::string key = key_.public_hex;
    std::filesystem::path exe = exe_;
    // Forked before the fake server starts its threads; the child learns the port from a file.
    tarvenix::testing::ChildProcesses child(1, [&](int) {
        auto port = read_bytes(port_file);
        // An inherited descriptor, as a listening socket would be.
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || ::dup2(fd, 100) != 100) return false;
        // Blocked as the daemon blocks its stop signals.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        InstallOptions o;
        o.executable = exe;
        o.public_key_hex = key;
        auto slot = InstallSlot::try_take(exe);
        if (!slot || !download_and_replace_binary("http://127.0.0.1:" + port + "/files/tarvenix", "0.2.0", *slot, o)) {
            return false;
        }
        restart_self(exe, process_arguments(), *slot);
    });
    FakeHttpServer server;
    std::string program = probe_bytes();
    testing::offer(server, "0.2.0", program, key_.sign(program));
    write_bytes(port_file, std::to_string(server.port()));
    ASSERT_TRUE(child.wait()) << "the child installed and the new program ran to status 0";

    std::string want;
    for (const auto& a : own_arguments()) want += "arg=" + a + "\n";
    want += "fd100=closed\nsigterm=open\nversion=0.2.0\nprobe=ran\n";
    EXPECT_EQ(read_bytes(out_file), want);
    EXPECT_EQ(read_bytes(exe_), program);
}

// Bounded: whether `done` came true.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// Bounded: the text once `path` holds it, else what it holds then.
std::string wait_for_text(const std::filesystem::path& path, std::string_view text) {
    std::string got;
    for (int i = 0; i < 400; ++i) {
        got = read_bytes(path);
        if (got.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

// A new version that cannot start, or ends before it confirms its start, is replaced by the
// previous one, which starts again with the same arguments and learns why. One that was
// stopped before it confirmed is replaced, and nothing starts. Until the outcome is known the
// watcher holds the install slot, so no process (the new version itself included) removes
// the file it needs.
TEST_F(UpdateRestart, ANewVersionThatDoesNotComeUpIsRolledBack) {
    auto out_file = temp_.path() / "probe.out";
    platform::env::set("UPDATE_PROBE_OUT", out_file.string());
    enum class Outcome { kStays, kRolledBack, kPutBack };
    struct Case {
        std::string name;
        std::string new_file;
        std::string says;  // what the probe writes where it confirms; empty: nothing
        Outcome outcome;
        std::string rolled_back;
        std::vector<std::string> args = {};  // empty: this process's own
        bool closed_streams = false;         // started with standard input and output closed
    };
    const std::string ended = "the new version ended before it was listening";
    const std::vector<Case> cases = {
        {"confirms its start", probe_bytes("0.2.0"), "R", Outcome::kStays, ""},
        {"confirms, started with closed standard streams", probe_bytes("0.2.0"), "R", Outcome::kStays, "", {}, true},
        {"ends before it confirms", probe_bytes("0.2.0"), "", Outcome::kRolledBack, ended},
        {"writes something else first", probe_bytes("0.2.0"), "x", Outcome::kRolledBack, ended},
        {"cannot be started", "not a program", "", Outcome::kRolledBack,
         "the new version could not be started: Permission denied (os error 13)"},
        {"is stopped before it confirms", probe_bytes("0.2.0"), "S", Outcome::kPutBack, ""},
        {"is this program, ending before it confirms", read_bytes(TARVENIX_BINARY), "", Outcome::kRolledBack, ended,
         {"help"}},
    };
    const std::string old_program = probe_bytes("0.1.0");
    for (const auto& c : cases) {
        std::string args;
        for (const auto& a : c.args.empty() ? own_arguments() : c.args) args += "arg=" + a + "\n";
        std::filesystem::remove(out_file);
        write_bytes(exe_, c.new_file);
        std::filesystem::permissions(exe_, c.new_file == "not a program" ? std::filesystem::perms(0644)
                                                                         : std::filesystem::perms(0755));
        write_bytes(old_, old_program);
        std::filesystem::permissions(old_, std::filesystem::perms(0755));
        if (!c.says.empty()) {
            platform::env::set("UPDATE_PROBE_READY", c.says);
        } else {
            platform::env::unset("UPDATE_PROBE_READY");
        }
        std::filesystem::path exe = exe_;
        tarvenix::testing::ChildProcesses child(1, [&](int) -> bool {
            auto slot = InstallSlot::try_take(exe);
            if (!slot) return false;
            int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 1) != 1) return false;  // the help this program prints
            if (c.closed_streams) {
                ::close(0);
                ::close(1);
            }
            restart_self(exe, c.args.empty() ? process_arguments() : c.args, *slot);
        });
        EXPECT_TRUE(child.wait()) << c.name << ": the old process ends with status 0";

        const bool probe = c.new_file == probe_bytes("0.2.0");
        std::string want_new = probe ? args + "fd100=closed\nsigterm=open\nversion=0.2.0\nprobe=ran\n" : "";
        auto old_gone = [&] { return !std::filesystem::exists(old_); };
        switch (c.outcome) {
            case Outcome::kStays:
                EXPECT_EQ(wait_for_text(out_file, "probe=ran"), want_new) << c.name;
                EXPECT_TRUE(wait_until(old_gone)) << c.name << ": the confirmed start removes the previous file";
                EXPECT_EQ(read_bytes(exe_), c.new_file) << c.name;
                break;
            case Outcome::kRolledBack: {
                std::string want_old = args + "fd100=closed\nsigterm=open\nversion=0.1.0\nrolled back=" +
                                       c.rolled_back + "\nprobe=ran\n";
                EXPECT_EQ(wait_for_text(out_file, "version=0.1.0"), want_new + want_old) << c.name;
                EXPECT_EQ(read_bytes(exe_), old_program) << c.name << ": the previous version is back in place";
                EXPECT_TRUE(old_gone()) << c.name;
                break;
            }
            case Outcome::kPutBack:
                EXPECT_TRUE(wait_until([&] { return read_bytes(exe_) == old_program; })) << c.name;
                EXPECT_TRUE(old_gone()) << c.name;
                EXPECT_EQ(read_bytes(out_file), want_new) << c.name << ": the previous version is not started";
                break;
        }
        EXPECT_TRUE(wait_until([&] { return bool(InstallSlot::try_take(exe_)); })) << c.name << ": the slot is free";
    }
}

// What a restarted program tells the watcher: that it is up, or that it was stopped before
// it was; once, whichever comes first.
TEST_F(UpdateRestart, TheRestartedProgramConfirmsOrAbandonsItsStartOnce) {
    struct Case {
        std::string name;
        std::function<void()> first, second;
        std::string said;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"confirmed", confirm_restart, abandon_restart, "R", false},
        {"stopped first", abandon_restart, confirm_restart, "S", true},
    };
    for (const auto& c : cases) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        platform::env::set("TARVENIX_UPDATE_READY_FD", std::to_string(ready[1]));
        adopt_restart();
        tarvenix::testing::LogCapture logs;
        c.first();
        c.second();
        char got[8];
        ssize_t n = ::read(ready[0], got, sizeof got);  // the only writer closed its end
        EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.said) << c.name;
        EXPECT_EQ(logs.contains(spdlog::level::err, "Update abandoned: the new version was stopped before it was "
                                                    "listening; the previous version is put back."),
                  c.logged)
            << c.name;
        ::close(ready[0]);
    }
}

// Two processes (the daemon's loop and an `update` command, say) never install over one
// program at the same time.
TEST_F(UpdateRestart, OneInstallationAtATimeAcrossProcesses) {
    auto held_file = temp_.path() / "held";
    auto release_file = temp_.path() / "release";
    std::filesystem::path exe = exe_;
    tarvenix::testing::ChildProcesses other(1, [&](int) {
        auto slot = InstallSlot::try_take(exe);
        if (!slot) return false;
        write_bytes(held_file, "1");
        for (int i = 0; i < 400 && !std::filesystem::exists(release_file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    });
    other.start();
    wait_for_text(held_file, "1");
    FakeHttpServer server;
    std::string program = probe_bytes();
    testing::offer(server, "0.2.0", program, key_.sign(program));
    InstallOptions o;
    o.executable = exe_;
    o.public_key_hex = key_.public_hex;
    auto during = download_and_replace_binary(server.base_url() + "/files/tarvenix", "0.2.0", o);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().message(), "An update is already in progress.");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(read_bytes(exe_), kRunning);

    write_bytes(release_file, "1");
    ASSERT_TRUE(other.wait());
    auto after = download_and_replace_binary(server.base_url() + "/files/tarvenix", "0.2.0", o);
    EXPECT_TRUE(after) << after.error().message();
}

}  // namespace
}  // namespace tarvenix::update
