/*
 * Tests the way from a download address to a replaced executable, and from there to a process that
 * runs it. The UpdateInstall tests call the installer in this process against a fake server and
 * compare the program folder before and after. The UpdateRestart tests mostly work in forked
 * children, because there the installer is killed or the process turns into another program;
 * parent and child talk through files for the port, the output and the signals to go on.
 * Installing and restarting both depend on the install slot, which one holder at a time may have.
 */
#include "update/update_install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "fakes/one_request_server.h"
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

// The two texts differ so that reading a path tells which file lies there: the program in use or
// the remains of an earlier update.
constexpr std::string_view kRunning = "the running program";
constexpr std::string_view kLeftover = "left from an earlier update";

// Sorted, because a directory is listed in no fixed order and the tests compare the whole list.
// Hidden names are included, so a forgotten temporary file shows up.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every test starts with a program and an older leftover beside it, so a successful update has to
// displace the leftover and a refused one has to keep it.
class UpdateInstall : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        write_bytes(exe_, kRunning);
        write_bytes(old_, kLeftover);
    }
    // The key is a parameter and not taken from key_, so a test can also pass an empty or
    // malformed one.
    InstallOptions options(std::string key) const {
        InstallOptions o;
        o.executable = exe_;
        o.public_key_hex = std::move(key);
        return o;
    }
    std::string url() const { return server_.base_url() + "/files/tarvenix"; }
    // The lock file is part of the untouched state: taking the install slot creates it, and it
    // stays after the slot is released. It is expected even after a refusal for a missing key, so
    // the slot is taken before the key is looked at.
    void expect_untouched() const {
        EXPECT_EQ(read_bytes(exe_), kRunning);
        EXPECT_EQ(read_bytes(old_), kLeftover);
        EXPECT_EQ(names_in(exe_.parent_path()),
                  (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}))
            << "no temporary file stays behind";
    }

    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";
    std::filesystem::path old_ = temp_.path() / "bin" / "tarvenix.exe.old";
    SigningKey key_ = SigningKey::generate();
    FakeHttpServer server_;
};

// With or without an .exe extension the result is the same name, so the leftover is found under
// one path in both spellings.
TEST(UpdatePaths, OldNameReplacesTheExtension) {
    EXPECT_EQ(old_executable_path("/opt/t/tarvenix.exe"), "/opt/t/tarvenix.exe.old");
    EXPECT_EQ(old_executable_path("/opt/t/tarvenix"), "/opt/t/tarvenix.exe.old");
}

TEST_F(UpdateInstall, ASignedProgramReplacesTheRunningOneWhichIsKeptAsExeOld) {
    std::string program = probe_bytes();
    // Reached through a redirect, as release files often are.
    server_.on("GET", "/files/tarvenix", Reply{.status = 302, .headers = {{"Location", "/store/v2"}}});
    server_.on("GET", "/store/v2", binary(program));
    // The signature is served beside the address that was asked for, not beside the one the
    // redirect led to: the installer adds .sig to the original address.
    server_.on("GET", "/files/tarvenix.sig", binary(key_.sign(program)));

    auto installed = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_bytes(exe_), program);
    EXPECT_EQ(read_bytes(old_), kRunning) << "the earlier leftover gives way to the running program";
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // The downloaded bytes carry no file mode, so the installer has to set one; without the
    // execute bits the new program could not be started.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(names_in(exe_.parent_path()),
              (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}));
}

TEST_F(UpdateInstall, EveryRefusedDownloadLeavesBothFilesAsTheyWere) {
    std::string program = probe_bytes();
    std::string other_arch = program;
    // Only the machine field of the ELF header is swapped, for instance from x86-64 to AArch64.
    // The case signs the changed bytes afresh, so nothing but the check of the architecture can
    // refuse them.
    auto* header = reinterpret_cast<Elf64_Ehdr*>(other_arch.data());
    header->e_machine = header->e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    // This text gets a valid signature below, which shows that a good signature alone does not
    // make a file installable.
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
    // Each case breaks one thing and leaves the rest valid, so the message proves which check
    // refused it. The large error page is longer than any signature, yet the status has to be
    // reported and not the length. The cap of program.size() - 1 is the closest one that must
    // fail: the file is a single byte too long.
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
        // A fresh server for each case, so that a signature registered for one cannot answer for
        // the next, where it may have to be missing.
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

// A server that announces more than the cap is refused on its head, before any byte of the
// body is read (it sends a few and closes).
TEST_F(UpdateInstall, AnAnnouncedLengthOverTheCapIsRefusedBeforeReading) {
    // The announced 314572800 bytes are 300 MiB, above the default cap of 256 MiB, but only 16
    // bytes follow. An installer that went on to read the body would meet a cut-off download and
    // report something other than the size.
    tarvenix::testing::OneRequestServer raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 314572800\r\n\r\n" +
        std::string(16, 'x'));
    auto installed = download_and_replace_binary(raw.url("/files/tarvenix"), "0.2.0", options(key_.public_hex));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Update verification failed: the file is larger than 256 MiB");
    expect_untouched();
}

TEST(UpdateVersion, TheBuiltProgramCarriesItsOwnVersion) {
    // Reads the marker out of the real program's file, which ties the version in the binary to the
    // constant the code compares with. A file without the marker gives no version, as opposed to
    // an empty one.
    EXPECT_EQ(carried_version(read_bytes(TARVENIX_BINARY)), std::string(CURRENT_VERSION));
    EXPECT_EQ(carried_version(probe_bytes("0.0.1")), "0.0.1");
    EXPECT_EQ(carried_version("#!/bin/sh\n"), std::nullopt);
}

// The version is read from the signed bytes: a correctly signed older build, or one whose
// file says another version than the release record, does not install.
TEST_F(UpdateInstall, OnlyASignedFileCarryingTheOfferedNewerVersionInstalls) {
    std::string unmarked = probe_bytes();
    // Overwrites the first two bytes of the marker and keeps the file's length, so the program
    // stays a valid ELF file and only its version can no longer be found. The escape ends before
    // the t, which is no hex digit.
    unmarked.replace(unmarked.find("\x7ftarvenix-version="), 2, "xx");
    struct Case {
        std::string name;
        std::string file;
        std::string offered;
        std::string want;  // empty: installs
    };
    // A file has to pass two comparisons: the version it carries must be the offered one, and that
    // one must be newer than 0.1.0. So 0.0.1 offered as 0.2.0 fails on the first and 0.0.1 offered
    // honestly on the second. The versions are five characters long, like the probe's own 0.2.0,
    // which is changed in place; that is why a larger major number is spelled 10.00.
    std::vector<Case> cases = {
        {"an older build", probe_bytes("0.0.1"), "0.0.1",
         "Refusing update: version 0.0.1 is not newer than the running 0.1.0"},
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
        // A case that installs leaves its own file here, so the running program is put back before
        // each round.
        write_bytes(exe_, kRunning);
        auto installed =
            download_and_replace_binary(server.base_url() + "/files/tarvenix", c.offered, options(key_.public_hex));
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
    // The key is judged before the address. Plain http passes only for this machine, as the fake
    // server itself needs; a host name that merely begins like the loopback address is refused, so
    // comparing a prefix would not do, and loopback does not excuse another scheme. The redirect
    // case shows that the rule holds for the target of a redirect as well as for the first
    // address.
    std::vector<Case> cases = {
        {"build without a key", url(), "", "This build has no update signing key, so it cannot install updates"},
        {"malformed key", url(), "abcd", "The update signing key is not 64 hex digits"},
        {"plain http to another machine", "http://192.0.2.7/tarvenix", key_.public_hex,
         "Refusing to download an update from an address that is not https: http://192.0.2.7/tarvenix"},
        {"redirect to plain http", server_.base_url() + "/files/moved", key_.public_hex,
         "Refusing to download an update from an address that is not https: http://192.0.2.7/tarvenix"},
        {"plain http to a name that only looks like loopback", "http://127.0.0.1.example.com/tarvenix", key_.public_hex,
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
    // The redirect case has to make one request to learn its target, so that path is allowed here;
    // the signed program on offer must not have been touched.
    for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/files/moved") << "nothing else was fetched";
}

TEST_F(UpdateInstall, OneInstallationAtATime) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    {
        // The slot is held until the end of this block. A second attempt fails even within the
        // same process, and the installer reports the busy slot before it sends a request.
        auto slot = InstallSlot::try_take(exe_);
        ASSERT_TRUE(slot);
        EXPECT_FALSE(InstallSlot::try_take(exe_));
        auto second = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "An update is already in progress.");
        EXPECT_EQ(server_.request_count(), 0u);
        expect_untouched();
    }
    // Leaving the block released the slot, although the lock file itself is still there: what
    // counts is the hold on it, not its existence.
    auto after = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_TRUE(after) << "the slot is free again: " << after.error().message();
}

TEST_F(UpdateInstall, AFailedMoveAsideLeavesTheProgramAndNoTemporaryFile) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    // A folder in the way of exe.old: it cannot be removed, and nothing can be renamed onto it.
    std::filesystem::remove(old_);
    // The file inside makes the folder non-empty, so a plain remove fails, and renaming a file
    // onto a folder fails with error 21. The installer has by then downloaded and checked the new
    // program, so this is a failure late in the installation.
    write_bytes(old_ / "keep", "x");
    auto installed = download_and_replace_binary(url(), "0.2.0", options(key_.public_hex));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(exe_), kRunning);
    EXPECT_EQ(names_in(exe_.parent_path()),
              (std::vector<std::string>{".tarvenix.lock", "tarvenix", "tarvenix.exe.old"}));
    // The obstacle is left alone too: the installer must not clear a folder recursively to make
    // room.
    EXPECT_EQ(names_in(old_), std::vector<std::string>{"keep"});
}

// What the process was started with after the program name, read apart from the installer.
std::vector<std::string> own_arguments() {
    // The kernel gives the arguments one after another, each ended by a zero byte, so
    // "prog\0a\0b\0" is cut into prog, a and b. An empty argument survives as an empty word. The
    // first word, the program's name, is dropped afterwards.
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
    // A daemon's configuration that reaches nothing outside and listens on a port of its own.
    void write_daemon_config() {
        temp_.write(".tarvenix/config.toml",
                    "llm_provider = \"ollama\"\nllm_api_key = \"\"\nllm_model = \"m\"\n"
                    "llm_base_url = \"http://127.0.0.1:9\"\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n"
                    "gateway_bind_any = false\ngateway_port = 0\n");
    }
    // A child that restarts into exe_ as the operator's process would, its output in `own_out`.
    std::function<bool(int)> restart_as_operator(const std::filesystem::path& own_out) {
        // The path and the output file are captured by value, because the function is called after
        // this one has returned. It takes the slot inside the child, since the process that
        // restarts has to be its holder. Both output streams go to one file, so messages and
        // errors appear there in the order they were written.
        return [exe = exe_, own_out](int) -> bool {
            auto slot = InstallSlot::try_take(exe);
            if (!slot) return false;
            int out = ::open(own_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || ::dup2(out, 1) != 1 || ::dup2(out, 2) != 2) return false;
            // This call does not come back when it is reached: the process becomes the new or the
            // previous program, or ends. Nothing is returned after it for that reason.
            restart_self(exe, {}, *slot, TARVENIX_BINARY);
        };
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
        // Read once and without waiting, so this body must not run before the parent has written
        // the port, which it does just before wait().
        auto port = read_bytes(port_file);
        // An inherited descriptor, as a listening socket would be.
        int fd = ::open("/dev/null", O_RDONLY);
        // A descriptor made by dup2 is not closed on exec, so it would reach the new program
        // unless the restart closes it. The probe looks at number 100 and has to report it closed.
        if (fd < 0 || ::dup2(fd, 100) != 100) return false;
        // Blocked as the daemon blocks its stop signals.
        sigset_t stop;
        // A blocked signal stays blocked across exec. If the restart did not undo this, the new
        // program could not be stopped by SIGTERM; the probe has to report it open.
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        InstallOptions o;
        o.executable = exe;
        o.public_key_hex = key;
        // The same slot is handed to the installation and then to the restart, with no gap in
        // between in which another process could install. The form of the installer that takes no
        // slot would find this one occupied and refuse.
        auto slot = InstallSlot::try_take(exe);
        if (!slot || !download_and_replace_binary("http://127.0.0.1:" + port + "/files/tarvenix", "0.2.0", *slot, o)) {
            return false;
        }
        restart_self(exe, process_arguments(), *slot, TARVENIX_BINARY);
    });
    FakeHttpServer server;
    std::string program = probe_bytes();
    testing::offer(server, "0.2.0", program, key_.sign(program));
    write_bytes(port_file, std::to_string(server.port()));
    ASSERT_TRUE(child.wait()) << "the child installed and the new program ran to status 0";

    // Tried in a child of the process first, then run in it.
    std::string args;
    for (const auto& a : own_arguments()) args += "arg=" + a + "\n";
    const std::string pid = std::to_string(child.pid(0));
    // The probe appends, so the file shows both runs in order. In the first the parent is the
    // child's pid, so the trial was started by that process; in the second the pid itself is the
    // child's, so the program was run in its place. Arguments and environment reached both.
    EXPECT_EQ(read_bytes(out_file), args + "fd100=closed\nsigterm=open\nversion=0.2.0\ntried by=" + pid +
                                        "\nprobe=ran\n" + args +
                                        "fd100=closed\nsigterm=open\nversion=0.2.0\npid=" + pid + "\nprobe=ran\n");
    EXPECT_EQ(read_bytes(exe_), program);
}

// A kill at any point of an installation leaves a whole program at the executable's path, the
// previous one or the new one, never none; the next start removes what else it left. Each
// step in a program folder of its own, all killed at once.
TEST_F(UpdateRestart, AKillAtAnyStepLeavesAWholeProgramInPlace) {
    struct Case {
        InstallStep step;
        bool new_in_place;
        bool partial_copy;  // a cut-short copy of the new file lies beside the program
    };
    // At kWriting the new file is still incomplete, at kWritten it is whole but beside the
    // program. At kOldKept the running program must still be found at its own path, so keeping it
    // as the old one may not take it away from there. At kReplaced the copy has become the
    // program, so none is left beside it.
    const std::vector<Case> cases = {{InstallStep::kWriting, false, true},
                                     {InstallStep::kWritten, false, false},
                                     {InstallStep::kOldKept, false, false},
                                     {InstallStep::kReplaced, true, false}};
    auto port_file = temp_.path() / "port";
    auto exe_of = [&](size_t i) { return temp_.path() / ("bin" + std::to_string(i)) / "tarvenix"; };
    for (size_t i = 0; i < cases.size(); ++i) write_bytes(exe_of(i), kRunning);
    std::string key = key_.public_hex;
    tarvenix::testing::ChildProcesses children(static_cast<int>(cases.size()), [&](int i) {
        InstallOptions o;
        o.executable = exe_of(static_cast<size_t>(i));
        o.public_key_hex = key;
        // The step callback runs in the middle of the installation, and SIGKILL cannot be caught,
        // so no destructor or handler gets the chance to tidy up. What lies on the disk is what
        // that step had reached.
        o.on_step = [&](InstallStep step) {
            if (step == cases[static_cast<size_t>(i)].step) ::kill(::getpid(), SIGKILL);
        };
        return bool(
            download_and_replace_binary("http://127.0.0.1:" + read_bytes(port_file) + "/files/tarvenix", "0.2.0", o));
    });
    // Large enough to arrive in several pieces.
    std::string program = probe_bytes() + std::string(size_t{4} << 20, '\0');
    FakeHttpServer server;
    testing::offer(server, "0.2.0", program, key_.sign(program));
    write_bytes(port_file, std::to_string(server.port()));
    // Must be false: no child ends by itself, each is killed at its step. The loop below checks
    // that for each one.
    EXPECT_FALSE(children.wait());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto exe = exe_of(i);
        // This is the raw wait status, where a death by signal without a core dump is just the
        // signal's number. A normal exit would have its code in the higher bits.
        EXPECT_EQ(children.status(static_cast<int>(i)), SIGKILL) << i << ": killed at its step";
        EXPECT_EQ(read_bytes(exe), c.new_in_place ? program : std::string(kRunning)) << i;
        size_t copies = 0;
        for (const auto& name : names_in(exe.parent_path())) {
            // Files of this prefix are the downloaded copies on their way to becoming the program.
            // The lock and the old program are passed over and not counted.
            if (!name.starts_with(".tarvenix.update-")) continue;
            ++copies;
            if (c.partial_copy) {
                EXPECT_LT(std::filesystem::file_size(exe.parent_path() / name), program.size())
                    << i << ": the body goes to disk as it arrives";
            }
        }
        // A replaced program used up its copy by the rename; in the other three cases exactly one
        // is left.
        EXPECT_EQ(copies, c.new_in_place ? 0u : 1u) << i;
        remove_install_leftovers(exe);  // as the next start does
        // The kept old program goes as well as the copy, while the lock file remains.
        EXPECT_EQ(names_in(exe.parent_path()), (std::vector<std::string>{".tarvenix.lock", "tarvenix"})) << i;
        EXPECT_EQ(read_bytes(exe), c.new_in_place ? program : std::string(kRunning)) << i;
    }
}

// Bounded: the text once `path` holds it, else what it holds then.
std::string wait_for_text(const std::filesystem::path& path, std::string_view text) {
    std::string got;
    // 400 rounds of 50 ms give up after about 20 seconds. The file is read before each pause, so
    // text that is already there is returned without delay, and a file that does not hold it yet
    // just leads to another round.
    for (int i = 0; i < 400; ++i) {
        got = read_bytes(path);
        if (got.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

// A restart tries the new version in a child first and runs it in the operator's process
// only once it has confirmed its start. One that cannot start, ends or hangs before it
// confirms is ended and replaced by the previous version, which runs in that same process
// with the same arguments, learns why, and gives the process its status. One that was
// stopped before it confirmed, or a Ctrl+C meanwhile, puts the previous version back and ends
// the process as a stopped daemon does. Until the outcome is known the process holds the
// install slot, so no process (the new version itself included) removes the file it needs.
TEST_F(UpdateRestart, ANewVersionIsTriedFirstAndRolledBackInTheSameProcess) {
    auto out_file = temp_.path() / "probe.out";
    auto own_out = temp_.path() / "restarted.out";
    platform::env::set("UPDATE_PROBE_OUT", out_file.string());
    // A status the trial cannot end with: a trial that confirms ends with 0 and a silent one with
    // 3. A 7 from the process therefore comes from the run that followed the trial.
    platform::env::set("UPDATE_PROBE_EXIT", "7");  // how a run that is no trial ends
    // kRolledBack and kPutBack both restore the previous file; they differ in whether the previous
    // version is then run or the process ends.
    enum class Outcome { kInstalled, kRolledBack, kPutBack };
    struct Case {
        std::string name;
        std::string new_file;
        std::string says;  // what the trial writes where it confirms; empty: nothing
        Outcome outcome;
        std::string rolled_back;
        bool hangs = false;                  // the trial waits forever once it has said its piece
        bool interrupted = false;            // Ctrl+C reaches the process during the trial
        std::vector<std::string> args = {};  // empty: this process's own
        bool closed_streams = false;         // started with standard input and output closed
    };
    const std::string ended = "the new version ended before it was listening";
    // The byte the trial writes decides: R confirms, S says it was stopped, and another byte or
    // none counts as not confirmed. The case that lingers writes R and then waits forever, so the
    // restart may not wait for a confirmed trial to end by itself. The last case uses the real
    // program, whose help command ends without confirming anything.
    const std::vector<Case> cases = {
        {"confirms its start", probe_bytes("0.2.0"), "R", Outcome::kInstalled, ""},
        {"confirms and lingers", probe_bytes("0.2.0"), "R", Outcome::kInstalled, "", true},
        {"confirms, started with closed standard streams",
         probe_bytes("0.2.0"),
         "R",
         Outcome::kInstalled,
         "",
         false,
         false,
         {},
         true},
        {"ends before it confirms", probe_bytes("0.2.0"), "", Outcome::kRolledBack, ended},
        {"writes something else first", probe_bytes("0.2.0"), "x", Outcome::kRolledBack, ended},
        {"hangs before it confirms", probe_bytes("0.2.0"), "", Outcome::kRolledBack,
         "the new version did not confirm its start within 2 seconds", true},
        {"cannot be started", "not a program", "", Outcome::kRolledBack,
         "the new version could not be started: Permission denied (os error 13)"},
        {"is stopped before it confirms", probe_bytes("0.2.0"), "S", Outcome::kPutBack, ""},
        {"is interrupted by Ctrl+C before it confirms", probe_bytes("0.2.0"), "", Outcome::kPutBack, "", true, true},
        {"is this program, ending before it confirms",
         read_bytes(TARVENIX_BINARY),
         "",
         Outcome::kRolledBack,
         ended,
         false,
         false,
         {"help"}},
    };
    // The previous version is a probe too, marked 0.1.0, so the version line in the output tells
    // which of the two ran.
    const std::string old_program = probe_bytes("0.1.0");
    for (const auto& c : cases) {
        std::string args;
        for (const auto& a : c.args.empty() ? own_arguments() : c.args) args += "arg=" + a + "\n";
        // The probe appends to its file, so lines of the round before would otherwise be taken for
        // this one's.
        std::filesystem::remove(out_file);
        std::filesystem::remove(own_out);
        write_bytes(exe_, c.new_file);
        // Without an execute bit the start itself fails with error 13, which is the reason that
        // case expects in the rollback message.
        std::filesystem::permissions(
            exe_, c.new_file == "not a program" ? std::filesystem::perms(0644) : std::filesystem::perms(0755));
        write_bytes(old_, old_program);
        std::filesystem::permissions(old_, std::filesystem::perms(0755));
        // Unset and empty differ for the probe: it would take an empty UPDATE_PROBE_READY as
        // something to say, write the zero byte that ends the text and finish with status 0
        // instead of 3.
        auto set_or_unset = [](std::string_view name, bool set, std::string_view value) {
            if (set) {
                platform::env::set(name, value);
            } else {
                platform::env::unset(name);
            }
        };
        set_or_unset("UPDATE_PROBE_READY", !c.says.empty(), c.says);
        set_or_unset("UPDATE_PROBE_HANG", c.hangs, "1");
        // Only the trial that hangs in silence gets the short limit of 2 seconds. The interrupted
        // one hangs as well but keeps the normal limit, so that the timeout does not get ahead of
        // the Ctrl+C.
        set_or_unset("TARVENIX_UPDATE_START_TIMEOUT_MS", c.hangs && !c.interrupted && c.says.empty(), "2000");
        std::filesystem::path exe = exe_;
        // Created after the environment is set for this round, because the child takes over the
        // variables as they stand when it is forked.
        tarvenix::testing::ChildProcesses child(1, [&](int) -> bool {
            auto slot = InstallSlot::try_take(exe);
            if (!slot) return false;
            int out = ::open(own_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || ::dup2(out, 1) != 1) return false;
            // With 0 and 1 free, the next descriptors opened would get these numbers. The probe
            // confirms only on a descriptor above 2, so the restart has to move the one it hands
            // over out of that range, or this case would be rolled back.
            if (c.closed_streams) {
                ::close(0);
                ::close(1);
            }
            restart_self(exe, c.args.empty() ? process_arguments() : c.args, *slot, TARVENIX_BINARY);
        });
        child.start();
        if (c.interrupted) {
            // This is the last line the trial writes before it hangs, so the signal arrives while
            // the trial is running. It goes to the restarting process alone, not to the trial,
            // which that process then has to end.
            wait_for_text(out_file, "probe=ran");
            ::kill(child.pid(0), SIGINT);
        }
        child.wait();
        const std::string pid = std::to_string(child.pid(0));
        const int status = child.status(0);
        // Only the probe leaves lines in the output file. A file that cannot be started and the
        // real program leave none, so for those the expected text begins with the previous
        // version's run.
        const bool probe = c.new_file == probe_bytes("0.2.0");
        const std::string tried =
            probe ? args + "fd100=closed\nsigterm=open\nversion=0.2.0\ntried by=" + pid + "\nprobe=ran\n" : "";
        switch (c.outcome) {
            case Outcome::kInstalled:
                EXPECT_EQ(read_bytes(out_file),
                          tried + args + "fd100=closed\nsigterm=open\nversion=0.2.0\npid=" + pid + "\nprobe=ran\n")
                    << c.name;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << c.name << ": the new version's status";
                // Compared inside EXPECT_TRUE so that a failure does not print two whole programs.
                EXPECT_TRUE(read_bytes(exe_) == c.new_file) << c.name;
                break;
            case Outcome::kRolledBack:
                // The pid is that of the child again: the previous version takes over the same
                // process, and it learns the reason from its environment.
                EXPECT_EQ(read_bytes(out_file), tried + args + "fd100=closed\nsigterm=open\nversion=0.1.0\npid=" + pid +
                                                    "\nrolled back=" + c.rolled_back + "\nprobe=ran\n")
                    << c.name;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
                    << c.name << ": the previous version's status";
                EXPECT_TRUE(read_bytes(exe_) == old_program) << c.name << ": the previous version is back in place";
                // The old file was moved back to the program's path and not copied, so its former
                // name is gone.
                EXPECT_FALSE(std::filesystem::exists(old_)) << c.name;
                break;
            case Outcome::kPutBack:
                // Nothing follows the trial's own lines, since a stop was asked for and starting
                // the previous version would go against it.
                EXPECT_EQ(read_bytes(out_file), tried) << c.name << ": the previous version is not started";
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
                EXPECT_TRUE(read_bytes(own_out).ends_with(
                    "Update abandoned: the new version was stopped before it was listening; the previous version is "
                    "put back.\nShutting down...\n"))
                    << c.name << ": " << read_bytes(own_out);
                EXPECT_TRUE(read_bytes(exe_) == old_program) << c.name;
                EXPECT_FALSE(std::filesystem::exists(old_)) << c.name;
                break;
        }
        // The result is a temporary, so the slot taken here is released again at the end of the
        // statement and the next round can have it.
        EXPECT_TRUE(InstallSlot::try_take(exe_)) << c.name << ": the slot is free";
    }
}

// The daemon itself as the previous version: after a new version that dies at its start, the
// operator's process runs the daemon again, and Ctrl+C ends it as ever.
TEST_F(UpdateRestart, ARolledBackDaemonRunsInTheOperatorsProcessAndEndsOnCtrlC) {
    write_daemon_config();
    auto out_file = temp_.path() / "probe.out";
    auto own_out = temp_.path() / "restarted.out";
    platform::env::set("UPDATE_PROBE_OUT", out_file.string());
    // The trial then has nothing to say and ends with status 3, which makes the restart go back to
    // the daemon.
    platform::env::unset("UPDATE_PROBE_READY");
    write_bytes(exe_, probe_bytes("0.2.0"));
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    // copy_file refuses to write over an existing file, so the leftover from SetUp has to go
    // first. The copy keeps the execute bits of the original, which is why no permissions are set
    // on it.
    std::filesystem::remove(old_);
    std::filesystem::copy_file(TARVENIX_BINARY, old_);
    tarvenix::testing::ChildProcesses child(1, restart_as_operator(own_out));
    child.start();
    // The daemon prints this once it is up, so the signal below reaches a running daemon and not
    // one that is still starting.
    auto running = wait_for_text(own_out, "Press Ctrl+C to exit.");
    ASSERT_NE(running.find("Tarvenix Agent & Web UI running. Press Ctrl+C to exit.\n"), std::string::npos) << running;
    EXPECT_NE(running.find("Update rolled back: the new version ended before it was listening; the previous version "
                           "runs again."),
              std::string::npos)
        << running;
    EXPECT_TRUE(read_bytes(exe_) == read_bytes(TARVENIX_BINARY)) << "the daemon is back in place";
    ::kill(child.pid(0), SIGINT);
    EXPECT_TRUE(child.wait()) << "status 0";
    EXPECT_TRUE(read_bytes(own_out).ends_with("Shutting down...\n")) << read_bytes(own_out);
}

// The daemon itself as the new version: its trial starts no task but its web server, confirms
// and ends quietly; then it runs in the operator's process, and Ctrl+C ends it as ever.
TEST_F(UpdateRestart, ANewDaemonIsTriedThenRunsInTheOperatorsProcess) {
    write_daemon_config();
    auto out_file = temp_.path() / "probe.out";
    auto own_out = temp_.path() / "restarted.out";
    platform::env::set("UPDATE_PROBE_OUT", out_file.string());
    std::filesystem::remove(exe_);
    std::filesystem::copy_file(TARVENIX_BINARY, exe_);
    // The previous version is a probe here, because it would leave a trace: had it been run, it
    // would have written the output file that is checked for below.
    write_bytes(old_, probe_bytes("0.1.0"));
    std::filesystem::permissions(old_, std::filesystem::perms(0755));
    tarvenix::testing::ChildProcesses child(1, restart_as_operator(own_out));
    child.start();
    auto running = wait_for_text(own_out, "Press Ctrl+C to exit.");
    ASSERT_NE(running.find("Tarvenix Agent & Web UI running. Press Ctrl+C to exit.\n"), std::string::npos) << running;
    EXPECT_TRUE(running.starts_with("Initializing Tarvenix...\n")) << "the trial printed nothing: " << running;
    // The search starts at position 1 to pass over the line at the very beginning. A second one
    // would mean that the trial wrote to the operator's output.
    EXPECT_EQ(running.find("Initializing Tarvenix...", 1), std::string::npos) << running;
    EXPECT_EQ(running.find("rolled back"), std::string::npos) << running;
    EXPECT_FALSE(std::filesystem::exists(out_file)) << "the previous version never ran";
    ::kill(child.pid(0), SIGINT);
    EXPECT_TRUE(child.wait()) << "status 0";
    EXPECT_TRUE(read_bytes(own_out).ends_with("Shutting down...\n")) << read_bytes(own_out);
    EXPECT_FALSE(std::filesystem::exists(old_)) << "its start removed the previous version";
}

// What a restarted program tells the restart that tries it: that it is up, or that it was
// stopped before it was; once, whichever comes first.
TEST_F(UpdateRestart, TheRestartedProgramConfirmsOrAbandonsItsStartOnce) {
    struct Case {
        std::string name;
        // Pointers to the two methods let one loop call them in either order; the second call must
        // change nothing.
        void (AdoptedRestart::*first)();
        void (AdoptedRestart::*second)();
        std::string said;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"confirmed", &AdoptedRestart::confirm, &AdoptedRestart::abandon, "R", false},
        {"stopped first", &AdoptedRestart::abandon, &AdoptedRestart::confirm, "S", true},
    };
    for (const auto& c : cases) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The write end is passed as a number in the environment, the same way the restart tells a
        // trial where to confirm.
        platform::env::set("TARVENIX_UPDATE_READY_FD", std::to_string(ready[1]));
        auto adopted = adopt_restart();
        tarvenix::testing::LogCapture logs;
        ((*adopted).*c.first)();
        ((*adopted).*c.second)();
        char got[8];
        // Both calls are over by now, so the buffer shows all that was said: if the second had
        // written too, two bytes would be read here. A failed read gives -1, which is raised to 0
        // below so that it compares as an empty text.
        ssize_t n = ::read(ready[0], got, sizeof got);  // the only writer closed its end
        EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.said) << c.name;
        EXPECT_EQ(logs.contains(spdlog::level::err,
                                "Update abandoned: the new version was stopped before it was "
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
    // The child keeps the slot until the release file appears and gives up after about 20 seconds,
    // so it does not stay behind when the parent stops at a failed check. Returning destroys the
    // slot and frees it.
    tarvenix::testing::ChildProcesses other(1, [&](int) {
        auto slot = InstallSlot::try_take(exe);
        if (!slot) return false;
        // Written only after the slot is taken, so the parent knows that its own attempt really
        // meets an occupied one.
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
    // Waits for the child to end, not only for the release file to be written; before that the
    // slot could still be held and the next installation would be refused.
    ASSERT_TRUE(other.wait());
    auto after = download_and_replace_binary(server.base_url() + "/files/tarvenix", "0.2.0", o);
    EXPECT_TRUE(after) << after.error().message();
}

}  // namespace
}  // namespace tarvenix::update
