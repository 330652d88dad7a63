/*
 * Drives GET and POST of /api/user_profile through the real router, with a test database behind it
 * and a fake model server in place of the model. A save is answered first; a background summary
 * then sends the profile to the model and writes the answer into the stored row. The fixture
 * shares the counter running_ with the routes, so a test can wait until no summary is left.
 * Prompts holding the marker HOLD stop at the gate inside the fake's handler, which lets a test
 * fix the order of saves and summaries instead of relying on timing.
 */
#include "web/routes/profile_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db_fixture.h"
#include "db/user_profile.h"
#include "fakes/fake_llm_server.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using tarvenix::testing::RecordedRequest;
using tarvenix::testing::Reply;
using testing::json_type;
using testing::make_request;

// Holds back the model's answers to prompts that hold a marker until released.
class Gate {
public:
    // Opens the gate for good, since nothing closes it again: later waits return at once, and a
    // second release, such as the one in TearDown, does no harm. The flag changes under the mutex,
    // so a waiter cannot miss the notification between testing open_ and going to sleep.
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a release that came before the wait and a spurious wakeup.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable changed_;
    bool open_ = false;
};

// The extra braces around the message object make choices an array of one: nlohmann reads a list
// of string-led pairs as an object and other lists as arrays.
Reply chat_answer(std::string_view text) {
    return Reply::json(nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump());
}

// The prompt the model received, from a chat-completions body.
std::string prompt_of(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    return body["messages"].back()["content"].get<std::string>();
}

class ProfileRoutes : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The answer echoes the profile found in the prompt, so a test can tell which save a
        // summary belongs to. The profile runs from the first newline to the first blank line: in
        // "ab:\nxy\n\nrest" these stand at 3 and 6, so 6 - 3 - 1 = 2 characters from position 4
        // give "xy". A test profile with a blank line inside would be cut there.
        llm_.http().on("POST", "/v1/chat/completions", [this](const RecordedRequest& request) {
            std::string prompt = prompt_of(request);
            // Blocks this one request. ASlowSummaryNeverOverwritesANewerSave needs the fake to
            // answer a second request meanwhile.
            if (prompt.find("HOLD") != std::string::npos) gate_.wait();
            return chat_answer("Summary of " +
                               prompt.substr(prompt.find('\n') + 1, prompt.find("\n\n") - prompt.find('\n') - 1));
        });
        auto config = config::Config::default_config();
        config.llm_provider = "ollama";
        config.llm_base_url = llm_.chat_base();
        config.llm_model = "m";
        config.llm_api_key = "sk-never-shown-4242";
        state_ = testing::make_test_state(config);
        // Must follow the assignment above, which replaces the whole state and would drop the
        // pointer.
        state_.services.running_summaries = &running_;
    }
    // The gate opens first because a test stopped by a failed ASSERT may leave a summary held, and
    // the wait below would then run to its limit. The summaries have to end before the members
    // they use, such as running_ and the fake server, are destroyed.
    void TearDown() override {
        gate_.release();
        ASSERT_TRUE(summaries_end());
    }

    // Returns status and body as one string, such as "200 {...}", so a single comparison checks
    // both. The JSON content type goes along when there is a body.
    std::string call(std::string method, std::optional<std::string> body = std::nullopt) {
        Router router(state_, route_table(), StaticFiles(temp_.path() / "static"));
        std::vector<Header> headers;
        if (body) headers.push_back(json_type());
        Request request = make_request(std::move(method), "/api/user_profile", headers, std::move(body));
        Response r = router.handle(request);
        return std::to_string(r.status) + " " + r.body;
    }
    std::string get() { return call("GET"); }
    std::string post(std::string_view body) { return call("POST", std::string(body)); }

    // Bounded waits on what the background summary leaves behind.
    bool summaries_end() const {
        // Up to 1000 sleeps of 10 ms, so a stuck summary fails the test after some ten seconds
        // instead of hanging it.
        for (int i = 0; i < 1000 && running_ > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return running_ == 0;
    }
    // Polls through the GET route until the whole answer, status included, equals the wanted text.
    // An intermediate row is no failure; running out of tries is.
    bool profile_becomes(std::string_view want) {
        for (int i = 0; i < 1000; ++i) {
            if (get() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Gate gate_;  // before the fake, whose handler waits on it
    tarvenix::testing::FakeLlmServer llm_;
    std::atomic<std::size_t> running_{0};  // the summaries started and not ended
    AppState state_ = testing::make_test_state();
};

TEST_F(ProfileRoutes, ASaveAnswersAtOnceAndTheModelsSummaryFollows) {
    EXPECT_EQ(get(), R"(200 {"profile_json":"{}","summary":null})");

    // The model holds its answer until released, so the answer cannot have waited for it.
    EXPECT_EQ(post(R"({"profile_json":"{\"name\":\"HOLD Op\"}","summary":"sent"})"), R"(200 {"status":"ok"})");
    EXPECT_EQ(get(), R"(200 {"profile_json":"{\"name\":\"HOLD Op\"}","summary":"sent"})");
    // Exact because the gate is still closed: the summary has started and cannot end.
    EXPECT_EQ(running_.load(), 1u);
    gate_.release();
    EXPECT_TRUE(profile_becomes(
        R"(200 {"profile_json":"{\"name\":\"HOLD Op\"}","summary":"Summary of {\"name\":\"HOLD Op\"}"})"));
    ASSERT_TRUE(summaries_end());

    // Counted after the summaries have ended, so no request can still arrive.
    ASSERT_EQ(llm_.requests().size(), 1u);
    // Pins the prompt word for word. The fake's handler also depends on its shape: one newline
    // before the profile and a blank line after it.
    EXPECT_EQ(prompt_of(llm_.last_request()),
              "You are the Tarvenix profile context condenser. Given the following raw user profile data in JSON "
              "format:\n{\"name\":\"HOLD Op\"}\n\nGenerate a concise, token-efficient system instruction profile "
              "summarizing the user's details, preferences, goals, and communication styles. Use the following "
              "layout template:\nName: <name>\nOccupation: <occupation>\nCommunication: <bullet points of tone and "
              "preference>\nExpertise: <expert skill tags>\nCurrent Goals: <goals list>\nPreferences: "
              "<behavior/learning settings>\nThings to avoid: <avoid rules>\n\nProvide ONLY the text of the "
              "profile summary. Do not add markdown backticks wrapper or conversational chatter.");
}

// Any text is a profile, the cleared one included; a missing summary erases the stored one.
TEST_F(ProfileRoutes, EveryProfileTextIsStoredAsSentAndSummarised) {
    struct Case {
        std::string_view body;
        std::string_view stored;
        std::string_view summarised;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"profile_json":"{}","summary":null})", R"({"profile_json":"{}","summary":null})",
              R"({"profile_json":"{}","summary":"Summary of {}"})"},
             {R"({"profile_json":"plain words\nover lines"})",
              R"({"profile_json":"plain words\nover lines","summary":null})",
              R"({"profile_json":"plain words\nover lines","summary":"Summary of plain words\nover lines"})"},
         }) {
        SCOPED_TRACE(c.body);
        // Seeds a summary that must vanish. Without it, a null summary in the answer could just
        // mean that none was ever stored.
        ASSERT_TRUE(db::save_user_profile("before", "old summary"));
        EXPECT_EQ(post(c.body), R"(200 {"status":"ok"})");
        // Either the sent row or the summarised one, depending on how fast the model is.
        auto now = get();
        EXPECT_TRUE(now == "200 " + std::string(c.stored) || now == "200 " + std::string(c.summarised)) << now;
        EXPECT_TRUE(profile_becomes("200 " + std::string(c.summarised)));
        // Ends this case's summary before the next case seeds its row, so the two cannot mix.
        ASSERT_TRUE(summaries_end());
    }
}

// A slow summary of an older save must not put the older profile back over a newer save.
TEST_F(ProfileRoutes, ASlowSummaryNeverOverwritesANewerSave) {
    EXPECT_EQ(post(R"({"profile_json":"HOLD first","summary":null})"), R"(200 {"status":"ok"})");
    // Once the request has arrived, the older summary has built its prompt from the first profile.
    // Saving again before that would not prove that the overlap took place.
    ASSERT_TRUE(llm_.http().wait_for_requests(1, std::chrono::seconds(10)));

    EXPECT_EQ(post(R"({"profile_json":"second","summary":"typed"})"), R"(200 {"status":"ok"})");
    const std::string newer = R"(200 {"profile_json":"second","summary":"Summary of second"})";
    // The second profile has no marker, so its summary passes the gate and is stored while the
    // older one is still held.
    ASSERT_TRUE(profile_becomes(newer));

    gate_.release();
    // Waits for the older summary to finish, whatever it does with its answer; reading the row
    // earlier could miss a late overwrite.
    ASSERT_TRUE(summaries_end());
    EXPECT_EQ(llm_.requests().size(), 2u);
    EXPECT_EQ(get(), newer);
}

TEST_F(ProfileRoutes, AFailedSummaryLeavesTheSavedRowAndSaysSoOnStandardError) {
    // Takes the place of the handler set in SetUp for the same method and path, so the gate plays
    // no part here.
    llm_.http().on("POST", "/v1/chat/completions", Reply::text("model down", 503));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(post(R"({"profile_json":"p","summary":"kept"})"), R"(200 {"status":"ok"})");
    // The message is written by the background work, so it must have ended before the captured
    // text is taken.
    ASSERT_TRUE(summaries_end());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Failed to generate user profile summary: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // The key comes from the config in SetUp; an error text built from the request or the config
    // could carry it into the log.
    EXPECT_EQ(err.find("sk-never-shown-4242"), std::string::npos) << err;
    EXPECT_EQ(get(), R"(200 {"profile_json":"p","summary":"kept"})");
}

TEST_F(ProfileRoutes, AFailedReadOrSaveIsAnsweredAndStartsNoSummary) {
    sql("DROP TABLE user_profile");
    // A failed read still has status 200, so a client must look for the error field in the body.
    EXPECT_EQ(get(), R"(200 {"error":"Failed to read user profile: no such table: user_profile"})");
    EXPECT_EQ(post(R"({"profile_json":"p"})"),
              R"(200 {"error":"Failed to save profile: no such table: user_profile"})");
    // Checked without waiting: a summary started in spite of the failed save would count here or
    // show as a request below.
    EXPECT_EQ(running_.load(), 0u);
    EXPECT_EQ(llm_.requests().size(), 0u);
}

}  // namespace
}  // namespace tarvenix::web
