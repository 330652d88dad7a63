/*
 * Runs the update command against a fake release server and compares what it prints, character for
 * character. The server's address travels through a configuration saved in a temporary home, while
 * the executable path, the signing key and the answer to the question go in through the options. A
 * run checks the offered version, then whether there is a key, then asks, and only then downloads.
 * The tests stop it at these points and look at the output, the questions asked and the requests
 * received.
 */
#include "main/update_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "update/update_kit.h"

namespace tarvenix::main {
namespace {

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;
using update::testing::probe_bytes;
using update::testing::read_bytes;
using update::testing::SigningKey;
using update::testing::write_bytes;

const std::string kChecking = "[*] Checking for updates...\n";
const std::string kOffer =
    "⚡ A new update is available!\n"
    "   Current Version: v0.1.0\n"
    "   Latest Version:  v0.2.0\n"
    "   Changelog:       Faster answers\n"
    "\n";

class UpdateCommand : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        // Nothing in options_ is given the server's address; the command learns it from this saved
        // configuration, so it has to be written before a run.
        auto c = config::Config::default_config();
        c.update_server_url = server_.base_url();
        ASSERT_TRUE(config::save_config(c));
        write_bytes(exe_, "the running program");
        options_.install.executable = exe_;
        options_.install.public_key_hex = key_.public_hex;
    }
    // The printed text; the status must be a success.
    std::string run(Result<bool> answer) {
        // Stands in for the terminal prompt: it records each question and returns the prepared
        // answer, which may be an error as well as yes or no. An empty questions_ therefore shows
        // that the command did not ask.
        options_.confirm = [this, answer](std::string_view question) {
            questions_.emplace_back(question);
            return answer;
        };
        std::ostringstream out;
        auto s = run_update_command(out, options_);
        EXPECT_TRUE(s) << s.error().message();
        return out.str();
    }

    FakeHttpServer server_;
    SigningKey key_ = SigningKey::generate();
    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";
    UpdateCommandOptions options_;
    std::vector<std::string> questions_;
};

TEST_F(UpdateCommand, AnswersWithoutAskingWhenThereIsNothingToInstall) {
    // These are handed out in order, one for each run: the first offers the running version
    // itself, the second is a failed check. Both runs still end with success, which run() insists
    // on.
    server_.on_sequence("GET", "/api/update_check.php",
                        {Reply::json(update::testing::info_json("0.1.0", "u")), Reply::text("gone", 404)});
    EXPECT_EQ(run(true), kChecking + "✅ Tarvenix is already up-to-date (v0.1.0).\n");
    EXPECT_EQ(run(true), kChecking + "[-] Failed to contact update server: HTTP 404 Not Found\n");
    EXPECT_TRUE(questions_.empty());
}

// One order with the installer's: an older version, a shorter spelling of this one or its
// pre-release is no update, and nothing is asked or downloaded.
TEST_F(UpdateCommand, AnOlderOrEqualVersionIsNoUpdate) {
    for (std::string version : {"0.0.9", "0.1", "0.1.0-beta"}) {
        std::string older = probe_bytes("0.0.9");
        update::testing::offer(server_, version, older, key_.sign(older));
        EXPECT_EQ(run(true), kChecking + "✅ Tarvenix is already up-to-date (v0.1.0).\n") << version;
    }
    EXPECT_TRUE(questions_.empty());
    // A file was on offer in every round, so a request for any other path would mean that a
    // download had begun.
    for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/api/update_check.php");
    EXPECT_EQ(read_bytes(exe_), "the running program");
}

TEST_F(UpdateCommand, OffersANewerVersionAndInstallsItAfterYes) {
    std::string newer = probe_bytes("0.2.0");
    update::testing::offer(server_, "0.2.0", newer, key_.sign(newer));
    EXPECT_EQ(run(false), kChecking + kOffer + "Update cancelled.\n");
    // A question that cannot be read counts as a no and not as a failure of the command.
    EXPECT_EQ(run(fail("Failed to read input: not a terminal")), kChecking + kOffer + "Update cancelled.\n");
    EXPECT_EQ(read_bytes(exe_), "the running program");
    EXPECT_EQ(run(true), kChecking + kOffer +
                             "[*] Downloading update...\n"
                             "✅ Update installed successfully!\n"
                             "[*] Please run 'tarvenix' to launch the updated version.\n");
    // One question for each of the three runs. The first two left the program as it was, so the
    // third starts from the same state.
    EXPECT_EQ(questions_, std::vector<std::string>(3, "Do you want to download and install this update now?"));
    EXPECT_EQ(read_bytes(exe_), newer);
    EXPECT_EQ(read_bytes(update::old_executable_path(exe_)), "the running program");
}

// As the trigger route answers: known before the question, so nothing is asked or fetched.
TEST_F(UpdateCommand, ABuildWithoutASigningKeySaysSoBeforeAsking) {
    options_.install.public_key_hex = "";
    std::string newer = probe_bytes("0.2.0");
    update::testing::offer(server_, "0.2.0", newer, key_.sign(newer));
    EXPECT_EQ(run(true), kChecking + kOffer +
                             "[-] Self-update failed: This build has no update signing key, so it cannot install "
                             "updates\n");
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(server_.request_count(), 1u) << "nothing was downloaded";
    EXPECT_EQ(read_bytes(exe_), "the running program");
}

TEST_F(UpdateCommand, AFailedInstallationIsOneLine) {
    // The record points at a file the server does not have, so the installation starts and fails
    // at its first download.
    server_.on("GET", "/api/update_check.php",
               Reply::json(update::testing::info_json("0.2.0", server_.base_url() + "/files/tarvenix")));
    EXPECT_EQ(run(true), kChecking + kOffer +
                             "[*] Downloading update...\n"
                             "[-] Self-update failed: Failed to download update binary. Server returned: 404 Not "
                             "Found\n");
}

TEST_F(UpdateCommand, AnUnreadableAnswerEndsTheCommandWithItsError) {
    server_.on("GET", "/api/update_check.php", Reply::text("<html>", 200, "text/html"));
    // run() is not used because it expects success; here the error is the command's result, and
    // only the first line has been printed by then.
    std::ostringstream out;
    auto s = run_update_command(out, options_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("error decoding response body: ")) << s.error().message();
    EXPECT_EQ(out.str(), kChecking);
}

TEST_F(UpdateCommand, TheProgramRunsItWithoutATerminalAsCancelled) {
    server_.on("GET", "/api/update_check.php", Reply::json(update::testing::info_json("0.2.0", "u")));
    auto r = tarvenix::testing::run_program({"update"}, {{"HOME", temp_.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // What is printed depends on the build: without a key the command gives up before the
    // question, and with one the missing terminal cancels it. Either way it ends with status 0.
    EXPECT_EQ(r.out,
              kChecking + kOffer +
                  (update::build_public_key().empty()
                       ? "[-] Self-update failed: This build has no update signing key, so it cannot install updates\n"
                       : "Update cancelled.\n"));
}

}  // namespace
}  // namespace tarvenix::main
