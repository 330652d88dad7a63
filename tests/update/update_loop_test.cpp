/*
 * Runs run_auto_update_check one pass at a time against a fake update server and checks what each
 * pass logs, stores, downloads and installs. What carries over between passes is kept in database
 * rows: the version first seen, when it was seen, and a version that was rolled back. A test sets
 * up the server's answer, usually plants those rows with store(), runs pass() and reads the rows
 * back with stored(). The clock and the restart are callbacks in the options, so a two-day wait
 * takes no real time and a restart only bumps a counter.
 */
#include "update/update_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/user_profile.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "update/update_check.h"
#include "update/update_kit.h"

namespace tarvenix::update {
namespace {

using spdlog::level::level_enum;
using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::LogCapture;
using tarvenix::testing::Reply;
using testing::probe_bytes;
using testing::read_bytes;
using testing::SigningKey;
using testing::write_bytes;

// Fixed start of the test clock. Rows are planted relative to it, so kNow - 172'800 means first
// seen exactly 48 hours ago (48 * 3600).
constexpr std::int64_t kNow = 1'800'000'000;

// Tells a row that is missing ("<no row>") from one that is there but empty (""). The first
// dereference opens the query result, the second the optional row in it.
std::string stored(std::string_view key) {
    auto value = db::get_system_metadata(key);
    EXPECT_TRUE(value) << value.error().message();
    return value && *value ? **value : "<no row>";
}

// A failed ASSERT here leaves only this helper; the calling test goes on, with the failure
// recorded.
void store(std::string_view version, std::string_view timestamp) {
    ASSERT_TRUE(db::set_system_metadata(kFirstSeenVersionKey, version));
    ASSERT_TRUE(db::set_system_metadata(kFirstSeenTimestampKey, timestamp));
}

class AutoUpdate : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::init_database());
        auto c = config::Config::default_config();
        c.update_server_url = server_.base_url();
        config_ = config::make_shared_config(c);
        write_bytes(exe_, "the running program");
        // Reads now_ at each call, so a test moves time between passes just by changing the
        // member.
        options_.now = [this] { return now_; };
        options_.install.executable = exe_;
        // Pairs the updater with key_, so a file counts as properly signed when its signature
        // comes from key_.sign().
        options_.install.public_key_hex = key_.public_hex;
        options_.restart = [this] { ++restarts_; };
    }
    // Answers the version check only; the file and its signature are not served. A test that needs
    // a complete offer calls testing::offer, where testing is the update kit's namespace and not
    // GoogleTest's.
    void offer(std::string_view version) {
        server_.on("GET", "/api/update_check.php",
                   Reply::json(testing::info_json(version, server_.base_url() + "/files/tarvenix")));
    }
    // The messages of target "tarvenix" at `level` during one pass, which must succeed.
    std::vector<std::string> pass(level_enum level = level_enum::info) {
        // Must exist before the pass starts, or the pass's messages would not be captured.
        LogCapture logs;
        auto s = run_auto_update_check(config_, options_);
        EXPECT_TRUE(s) << s.error().message();
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target == "tarvenix" && r.level >= level) out.push_back(r.message);
        }
        return out;
    }
    // Counts requests for the program and for its signature alike, over the whole test rather than
    // the last pass.
    size_t downloads() const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += r.path.starts_with("/files/");
        return n;
    }

    FakeHttpServer server_;
    config::SharedConfigPtr config_;
    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";
    SigningKey key_ = SigningKey::generate();
    AutoUpdateOptions options_;
    std::int64_t now_ = kNow;
    int restarts_ = 0;
};

TEST_F(AutoUpdate, AFirstSightingStartsTheWaitAndInstallsNothing) {
    offer("0.2.0");
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"[Auto-Update] New update v0.2.0 detected. Starting 2-day deferral counter."}));
    EXPECT_EQ(stored(kFirstSeenVersionKey), "0.2.0");
    EXPECT_EQ(stored(kFirstSeenTimestampKey), std::to_string(kNow));

    offer("0.3.0");  // another version while one waits: the wait starts again
    // Moves the clock so that a restarted wait (kNow + 5000) can be told from one that kept its
    // old start (kNow).
    now_ += 5000;
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"[Auto-Update] New update v0.3.0 detected. Starting 2-day deferral counter."}));
    EXPECT_EQ(stored(kFirstSeenVersionKey), "0.3.0");
    EXPECT_EQ(stored(kFirstSeenTimestampKey), std::to_string(kNow + 5000));
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(AutoUpdate, WhileWaitingTheRemainingHoursAreLogged) {
    offer("0.2.0");
    struct Case {
        std::string timestamp;
        std::int64_t elapsed;
        int hours;
    };
    // The hours are the whole hours left of 172'800 seconds: after 3600 s, 169'200 / 3600 = 47;
    // after 172'000 s, 800 s are left, which gives 0. A start 7200 s in the future leaves 180'000
    // s, hence 50. Even at 0 hours the update still waits, up to the last second.
    for (auto [timestamp, elapsed, hours] : std::vector<Case>{
             {std::to_string(kNow), 0, 48},
             {std::to_string(kNow - 3600), 3600, 47},
             {std::to_string(kNow - 172'000), 172'000, 0},
             {std::to_string(kNow - 172'799), 172'799, 0},
             {std::to_string(kNow + 7200), -7200, 50},  // the clock was set back
             {"+" + std::to_string(kNow), 0, 48},
         }) {
        store("0.2.0", timestamp);
        EXPECT_EQ(pass(), (std::vector<std::string>{"[Auto-Update] Update to v0.2.0 deferred. Auto-updating in "
                                                    "approximately " +
                                                    std::to_string(hours) + " hours."}))
            << elapsed;
        EXPECT_EQ(stored(kFirstSeenTimestampKey), timestamp) << "the wait keeps its start";
    }
    // The time elapsed is kNow + 5 seconds, far over two days, so an installation is attempted.
    // The two messages are its announcement and its failure.
    store("0.2.0", "-5");
    EXPECT_EQ(pass(level_enum::warn).size(), 2u) << "-5 reads as a time long past";
    EXPECT_EQ(restarts_, 0) << "no signature was offered, so nothing was installed";
}

TEST_F(AutoUpdate, AnUnreadableStartRestartsTheWaitSilently) {
    offer("0.2.0");
    // The last value is too large for a signed 64-bit integer. Each round plants its bad value
    // anew, because the pass before has replaced the row with kNow.
    for (std::string bad : {"abc", "", "+", " 5", "5 ", "+-5", "99999999999999999999"}) {
        store("0.2.0", bad);
        EXPECT_EQ(pass(), std::vector<std::string>{}) << bad;
        EXPECT_EQ(stored(kFirstSeenTimestampKey), std::to_string(kNow)) << bad;
    }
}

TEST_F(AutoUpdate, TheOwnVersionClearsTheRecordButKeepsItsRows) {
    offer(CURRENT_VERSION);
    store("0.2.0", "123");
    EXPECT_EQ(pass(), std::vector<std::string>{});
    // An empty string rather than "<no row>" shows that the row was blanked and not deleted.
    EXPECT_EQ(stored(kFirstSeenVersionKey), "");
    EXPECT_EQ(stored(kFirstSeenTimestampKey), "");
}

// An older version, a shorter spelling of this one or its pre-release is no update: nothing
// is recorded, downloaded or logged, however long it has been offered.
TEST_F(AutoUpdate, AnOlderOrEqualVersionIsNeitherWaitedForNorInstalled) {
    for (std::string version : {"0.0.9", "0.1", "0.1.0-beta"}) {
        // The file is correctly signed and the planted wait is over, so only the version
        // comparison can stop the installation. The bytes stay at 0.0.9 because probe_bytes throws
        // on any version that is not five characters long.
        std::string older = probe_bytes("0.0.9");
        testing::offer(server_, version, older, key_.sign(older));
        store(version, std::to_string(kNow - 200'000));
        EXPECT_EQ(pass(level_enum::debug), std::vector<std::string>{}) << version;
        EXPECT_EQ(stored(kFirstSeenVersionKey), "") << version;
        EXPECT_EQ(stored(kFirstSeenTimestampKey), "") << version;
    }
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(restarts_, 0);
}

// Neither taken for the version that was rolled back (none was) nor waited for.
TEST_F(AutoUpdate, AnEmptyVersionIsRefusedWithItsReason) {
    offer("");
    // Makes the recorded version equal to the offered one, so the pass cannot treat the empty
    // version as a new sighting.
    store("", "");
    LogCapture logs;
    // Called directly because pass() expects the check to succeed.
    auto s = run_auto_update_check(config_, options_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Refusing update: the update server offers an empty version");
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("rolled back"), std::string::npos) << r.message;
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(AutoUpdate, AfterTwoDaysTheUpdateIsInstalledAndTheProgramRestarts) {
    bool held = false;
    options_.restart = [&] {
        ++restarts_;
        // Tries to take the slot from inside the restart callback; failing to get it means that
        // the installation still holds it.
        held = !InstallSlot::try_take(exe_);
    };
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    // Exactly on the limit: at 172'800 s the update is installed, while at 172'799 s it is still
    // deferred.
    store("0.2.0", std::to_string(kNow - 172'800));
    EXPECT_EQ(
        pass(level_enum::warn),
        (std::vector<std::string>{
            "[Auto-Update] Update to v0.2.0 has been deferred for 48 hours (>= 2 days). Performing auto-update...",
            "[Auto-Update] Auto-update complete! Restarting Tarvenix..."}));
    EXPECT_EQ(restarts_, 1);
    EXPECT_TRUE(held) << "the installation holds its slot through the restart";
    EXPECT_EQ(read_bytes(exe_), program);
}

// Run again by the restart after 0.2.0 failed to come up: the long wait is over, but
// installing it again would only fail again, for as long as it is offered.
TEST_F(AutoUpdate, ARolledBackVersionIsNotInstalledAgainUntilAnotherIsOffered) {
    std::string program = probe_bytes();
    testing::offer(server_, "0.2.0", program, key_.sign(program));
    store("0.2.0", std::to_string(kNow - 172'800));
    platform::env::set("TARVENIX_UPDATE_FAILED", "the new version ended before it was listening");
    platform::env::set("TARVENIX_UPDATE_FAILED_VERSION", "0.2.0");
    auto adopted = adopt_restart();
    // The options keep a plain pointer, so adopted has to stay alive for every pass below.
    options_.adopted = adopted.get();
    const std::vector<std::string> skipped = {
        "[Auto-Update] Update to v0.2.0 was rolled back; skipping it until another version is offered."};
    EXPECT_EQ(pass(), skipped);
    EXPECT_EQ(pass(), skipped) << "the record outlives the start that learnt it";
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(stored(kRolledBackVersionKey), "0.2.0");

    offer("0.3.0");
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"[Auto-Update] New update v0.3.0 detected. Starting 2-day deferral counter."}));
    // Offering another version blanks the rolled-back row, and 0.3.0 begins a wait of its own.
    EXPECT_EQ(stored(kRolledBackVersionKey), "");
}

TEST_F(AutoUpdate, AFailedInstallationIsLoggedOnceAndTriedAgainNextPass) {
    offer("0.2.0");
    server_.on("GET", "/files/tarvenix", Reply::text("gone", 404));
    store("0.2.0", std::to_string(kNow - 200'000));
    EXPECT_EQ(pass(level_enum::err),
              (std::vector<std::string>{"[Auto-Update] Auto-update failed: Failed to download update binary. Server "
                                        "returned: 404 Not Found"}));
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(stored(kFirstSeenVersionKey), "0.2.0");
    // With the start unchanged, the next pass finds the wait still over and need not sit out
    // another 48 hours.
    EXPECT_EQ(stored(kFirstSeenTimestampKey), std::to_string(kNow - 200'000));
    EXPECT_EQ(read_bytes(exe_), "the running program");
}

TEST_F(AutoUpdate, AServerThatFailsEndsThePassAndLeavesTheRecord) {
    store("0.2.0", "123");
    struct Case {
        Reply reply;
        std::string want;
    };
    // The first reply carries a well-formed offer under status 503, so the status has to be judged
    // before the body is used.
    for (const auto& c : std::vector<Case>{
             {Reply::json(testing::info_json("0.2.0", "x"), 503),
              "Failed to contact update server: HTTP 503 Service Unavailable"},
             {Reply::text("<html>oops</html>", 500, "text/html"),
              "Failed to contact update server: HTTP 500 Internal Server Error"},
         }) {
        server_.on("GET", "/api/update_check.php", c.reply);
        auto s = run_auto_update_check(config_, options_);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.want);
        EXPECT_EQ(stored(kFirstSeenVersionKey), "0.2.0");
        EXPECT_EQ(stored(kFirstSeenTimestampKey), "123");
    }
}

TEST_F(AutoUpdate, TheAddressIsReadAtEveryPass) {
    FakeHttpServer other;
    other.on("GET", "/api/update_check.php", Reply::json(testing::info_json("0.4.0", "x")));
    auto c = config_->snapshot();
    c.update_server_url = other.base_url();
    // Swaps the settings inside the shared object the passes already use; the pointer handed to
    // them stays the same.
    config_->replace(c);
    pass();
    EXPECT_EQ(stored(kFirstSeenVersionKey), "0.4.0");
    // No request at the fixture's own server shows that the address from SetUp was not reused.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AutoUpdate, WithNoAddressAtAllNothingIsAsked) {
    if (!DEFAULT_UPDATE_SERVER_URL.empty()) GTEST_SKIP() << "this build names an update server";
    // Drops the address that SetUp put in; the build's default was found empty just above, so none
    // is left.
    config_->replace(config::Config::default_config());
    store("0.2.0", "123");
    EXPECT_EQ(pass(level_enum::trace),
              std::vector<std::string>{"No update server is configured; skipping the update check."});
    EXPECT_EQ(stored(kFirstSeenVersionKey), "0.2.0");
}

}  // namespace
}  // namespace tarvenix::update
