/*
 * Tests the routes that check for an update and trigger its installation, with a local fake HTTP
 * server as the update server. Both routes ask that server for the offered version; the trigger
 * then takes the InstallSlot of the executable and hands it, with version and URL, to
 * start_update_task. Most tests replace that hook with a recorder, so they show what would be
 * installed without installing it. The last one runs the real web_update_task on threads, with a
 * signed download and two triggers at the same time. Holding the slot is what keeps a second
 * installation out, so several tests also check that it is free again.
 */
#include "web/routes/update_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "update/update_kit.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;
using update::testing::binary;
using update::testing::info_json;
using update::testing::probe_bytes;
using update::testing::read_bytes;
using update::testing::SigningKey;
using update::testing::write_bytes;
using Json = nlohmann::json;

// Shared by the tests that expect a started update; it sorts after the "error" answers, which the
// two-trigger test uses.
const std::string kStarted =
    R"({"message":"Update triggered successfully. Tarvenix daemon will download the update and restart.","success":true})";

class UpdateRoutes : public tarvenix::testing::TempHomeTest {
protected:
    // Points the update address at the fake server and the executable at a file in the temporary
    // home, so the real program is not touched.
    void SetUp() override {
        auto c = config::Config::default_config();
        c.update_server_url = server_.base_url();
        state_ = testing::make_test_state(c);
        write_bytes(exe_, "the running program");
        // The recorder leaves the slot parameter unnamed and does not keep it, so the slot is free
        // again once the call is over. Without that, a second successful trigger in one test would
        // be answered with "already in progress".
        state_.start_update_task = [this](std::string version, std::string url, update::InstallSlot) {
            std::lock_guard lock(mutex_);
            started_.emplace_back(version, url);
            return Status{};
        };
        state_.update_executable = exe_;
    }

    // A router is built per call, so changes that a test made to state_ take effect in the next
    // request. The same small JSON body goes to both routes, which do not depend on its content.
    Response call(std::string method, std::string_view path) {
        Router router(state_, route_table(), StaticFiles(temp_.path() / "static"));
        Request request = testing::make_request(std::move(method), path, {testing::json_type()}, "{\"x\":1}");
        return router.handle(request);
    }
    // Sets the reply for the requests that follow, so a test can move from one offered version to
    // the next.
    void offer(std::string_view version) {
        server_.on("GET", "/api/update_check.php", Reply::json(info_json(version, "https://u.example/t", "Notes")));
    }
    // Returns a copy made under the lock, so callers can compare it without holding mutex_.
    std::vector<std::pair<std::string, std::string>> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    FakeHttpServer server_;
    std::filesystem::path exe_ = temp_.path() / "bin" / "tarvenix";  // the installation the trigger holds
    AppState state_ = testing::make_test_state();
    std::mutex mutex_;  // guards started_
    std::vector<std::pair<std::string, std::string>> started_;
};

// The body decides, not the HTTP status: valid JSON with status 500 is still a successful check,
// while the HTML page fails at its first character. In the failed case the version fields are
// empty texts, but current_version is filled in all the same.
TEST_F(UpdateRoutes, CheckReportsTheOfferAsServedWhateverItsStatus) {
    struct Case {
        Reply reply;
        std::string want;
    };
    for (
        const auto& c : std::vector<Case>{
            {Reply::json(info_json("0.2.0", "https://u.example/t", "Notes")),
             R"({"success":true,"current_version":"0.1.0","latest_version":"0.2.0","update_available":true,)"
             R"("download_url":"https://u.example/t","changelog":"Notes","error":null})"},
            {Reply::json(info_json("0.1.0", "https://u.example/t", "Notes"), 500),
             R"({"success":true,"current_version":"0.1.0","latest_version":"0.1.0","update_available":false,)"
             R"("download_url":"https://u.example/t","changelog":"Notes","error":null})"},
            {Reply::text("<html>", 404, "text/html"),
             R"({"success":false,"current_version":"0.1.0","latest_version":"","update_available":false,)"
             R"("download_url":"","changelog":"","error":"error decoding response body: expected value at line 1 column 1"})"},
        }) {
        server_.on("GET", "/api/update_check.php", c.reply);
        Response r = call("GET", "/api/update/check");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
    }
    // Checking alone must not start an installation, even when a newer version was offered.
    EXPECT_TRUE(started().empty());
}

// Walks through the trigger's answers in turn: no usable offer, nothing newer, started, and slot
// taken. The refusals must leave the recorder untouched.
TEST_F(UpdateRoutes, TriggerStartsTheTaskOnlyForANewerVersion) {
    server_.on("GET", "/api/update_check.php", Reply::text("<html>", 200, "text/html"));
    EXPECT_EQ(
        call("POST", "/api/update/trigger").body,
        R"({"error":"Failed to get update info: error decoding response body: expected value at line 1 column 1","success":false})");
    offer("0.1.0");
    EXPECT_EQ(call("POST", "/api/update/trigger").body,
              R"({"error":"Already running the latest version.","success":false})");
    EXPECT_TRUE(started().empty());

    offer("0.2.0");
    Response r = call("POST", "/api/update/trigger");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kStarted);
    EXPECT_EQ(started(), (std::vector<std::pair<std::string, std::string>>{{"0.2.0", "https://u.example/t"}}));

    // Takes the slot for the same path the trigger uses and keeps it to the end of the test. The
    // offer is still 0.2.0, so the taken slot alone causes the refusal.
    auto held = update::InstallSlot::try_take(exe_);  // an installation of the automatic loop, say
    ASSERT_TRUE(held);
    EXPECT_EQ(call("POST", "/api/update/trigger").body,
              R"({"error":"An update is already in progress.","success":false})");
    EXPECT_EQ(started().size(), 1u);
}

// The check and the trigger agree with the installer: only a newer version is offered, and a
// pre-release of a newer version is one.
TEST_F(UpdateRoutes, CheckAndTriggerOfferOnlyANewerVersion) {
    const std::string latest = R"({"error":"Already running the latest version.","success":false})";
    // The running version is 0.1.0. "0.1" is not newer than it, and "0.1.0-beta" comes before its
    // own release, but "1.0.0-beta" is newer because its base version is higher.
    for (auto [version, newer] : std::vector<std::pair<std::string, bool>>{
             {"0.0.9", false}, {"0.1", false}, {"0.1.0-beta", false}, {"1.0.0-beta", true}, {"0.1.1", true}}) {
        offer(version);
        auto check = Json::parse(call("GET", "/api/update/check").body);
        EXPECT_EQ(check["update_available"], newer) << version;
        EXPECT_EQ(check["latest_version"], version);
        EXPECT_EQ(call("POST", "/api/update/trigger").body, newer ? kStarted : latest) << version;
    }
    // Two of the five versions are newer, and each started one task, in the order offered.
    EXPECT_EQ(started(), (std::vector<std::pair<std::string, std::string>>{{"1.0.0-beta", "https://u.example/t"},
                                                                           {"0.1.1", "https://u.example/t"}}));
}

// A build without a signing key cannot install: the trigger says so instead of a success
// that the task takes back a moment later.
TEST_F(UpdateRoutes, TriggerAnswersThatThisBuildCannotInstall) {
    // The outcome depends on how the program was built, so a build with a key skips the test.
    if (!update::build_public_key().empty()) GTEST_SKIP() << "this build has an update signing key";
    // An empty hook makes the trigger use the daemon's own way of starting the task, and that path
    // has to report the missing key.
    state_.start_update_task = nullptr;  // the daemon's own
    server_.on("GET", "/api/update_check.php", Reply::json(info_json("0.2.0", server_.base_url() + "/files/tarvenix")));
    Response r = call("POST", "/api/update/trigger");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"error":"This build has no update signing key, so it cannot install updates","success":false})");
    // The one request is the update check itself, so the refusal came before any download.
    EXPECT_EQ(server_.request_count(), 1u) << "nothing was downloaded";
    EXPECT_TRUE(update::InstallSlot::try_take(exe_)) << "the slot was given back";
}

// Two callers race for one slot. The winner's task holds it while the download is blocked by the
// gate, so the other must find it taken. After that the gate opens, the task installs, and
// restarts, files and requests are counted.
TEST_F(UpdateRoutes, TwoTriggersAtOnceInstallOnce) {
    auto exe = temp_.path() / "bin" / "tarvenix";
    write_bytes(exe, "the running program");
    SigningKey key = SigningKey::generate();
    std::atomic<int> restarts{0};
    update::WebUpdateOptions options;
    options.install.executable = exe;
    // The public half of the key that signs the download below; the installer checks the signature
    // against it.
    options.install.public_key_hex = key.public_hex;
    // No waiting before the installation, to keep the test short.
    options.delay = std::chrono::milliseconds(0);
    // Counts instead of restarting. The counter is atomic because the callback runs on a task
    // thread.
    options.restart = [&] { ++restarts; };
    std::vector<std::thread> tasks;
    std::mutex tasks_mutex;  // guards tasks
    // Moves the slot into the thread, so it stays taken after the trigger has answered and is
    // released when the task is done. The task refers to options by reference, so it must be
    // joined before the test function ends.
    state_.start_update_task = [&](std::string version, std::string url, update::InstallSlot slot) {
        auto held = std::make_shared<update::InstallSlot>(std::move(slot));
        std::lock_guard lock(tasks_mutex);
        tasks.emplace_back([version, url, held, &options]() mutable {
            update::web_update_task(version, url, std::move(*held), options);
        });
        return Status{};
    };
    state_.update_executable = exe;

    // The download waits until both triggers have answered.
    std::mutex gate_mutex;
    // If the download could finish early, the first task might give the slot back before the
    // second trigger asked for it, and both would succeed.
    std::condition_variable gate_cv;
    bool open = false;
    std::string program = probe_bytes();
    server_.on("GET", "/api/update_check.php", Reply::json(info_json("0.2.0", server_.base_url() + "/files/tarvenix")));
    server_.on("GET", "/files/tarvenix", [&](const auto&) {
        std::unique_lock lock(gate_mutex);
        // The limit of 30 seconds keeps a failed run from hanging; the predicate covers both a
        // spurious wake-up and a gate opened before the wait began.
        gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        return binary(program);
    });
    // The signature covers the same bytes that the download returns, so the installation passes
    // the check.
    server_.on("GET", "/files/tarvenix.sig", binary(key.sign(program)));

    // Sized in advance: each caller writes its own element, so the answers need no lock.
    std::vector<std::string> answers(2);
    {
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([&, i] { answers[i] = call("POST", "/api/update/trigger").body; });
        for (auto& t : callers) t.join();
    }
    // Which caller wins is open. Sorting puts the "error" answer before the "message" one, so a
    // fixed pair can be compared.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers,
              (std::vector<std::string>{R"({"error":"An update is already in progress.","success":false})", kStarted}));
    {
        // The flag is changed under the mutex so that a waiting download cannot miss it between
        // testing the predicate and going to sleep.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    {
        // Both callers are joined by now, so no more tasks can be added; joining here makes the
        // results below final.
        std::lock_guard lock(tasks_mutex);
        for (auto& t : tasks) t.join();
    }
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(read_bytes(exe), program);
    // The replaced program is kept under old_executable_path, with its former content.
    EXPECT_EQ(read_bytes(update::old_executable_path(exe)), "the running program");
    size_t downloads = 0;
    // The comparison adds 1 or 0. It needs the exact path, so the request for the .sig file is not
    // counted as a download.
    for (const auto& r : server_.requests()) downloads += r.path == "/files/tarvenix";
    EXPECT_EQ(downloads, 1u);
    EXPECT_TRUE(update::InstallSlot::try_take(exe_)) << "the finished task gave the slot back";
}

}  // namespace
}  // namespace tarvenix::web
