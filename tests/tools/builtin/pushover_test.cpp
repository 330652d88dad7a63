/*
 * Sends push messages from the Pushover tool to a fake HTTP server and checks the request it makes
 * and how it turns the reply into an answer. Arguments are checked first, then one JSON body is
 * posted, then the status decides between the fixed success text and an error carrying the reply's
 * body. The fixture's call() points the tool at the fake server, and push() supplies valid
 * arguments. Separate tests cover a closed port and the hiding of both keys in what a turn
 * reports.
 */
#include "tools/builtin/pushover.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent/redaction.h"
#include "common/secret_mask.h"
#include "fakes/fake_http_server.h"
#include "support/closed_port.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

TEST(PushoverTool, NameSchemaAndFlags) {
    // Compared as JSON values, so key order plays no part. The list of three names becomes an
    // array, because nlohmann::json makes an object from braces just when every element is a pair
    // that starts with a string.
    const Json want = {
        {"type", "object"},
        {"properties",
         {{"user_key", {{"type", "string"}}}, {"api_token", {{"type", "string"}}}, {"message", {{"type", "string"}}}}},
        {"required", {"user_key", "api_token", "message"}}};
    PushoverTool tool;
    EXPECT_EQ(tool.name(), "pushover");
    EXPECT_EQ(tool.description(), "Dispatches pushes to mobile apps using Pushover. Requires operator approval.");
    EXPECT_EQ(tool.parameters(), want);
    EXPECT_TRUE(tool.requires_approval());
}

class PushoverToolTest : public ::testing::Test {
protected:
    Result<std::string> call(Json input) const { return PushoverTool(server_.base_url()).execute(std::move(input)); }
    // The extra `_agent_context` is there on purpose: the exact body checks below prove that it is
    // not sent on.
    static Json push(std::string user = "u-1", std::string token = "t-1", std::string message = "Hello") {
        return {{"user_key", user}, {"api_token", token}, {"message", message}, {"_agent_context", "Beta"}};
    }
    FakeHttpServer server_;
};

TEST_F(PushoverToolTest, PostsTheThreeFieldsAsJson) {
    server_.on("POST", "/1/messages.json", Reply::json(R"({"status":1})"));
    ASSERT_TRUE(call(push("u-1", "t-1", "Disk \"full\" \xC3\xA9")));
    // The arguments go out under other names: api_token as "token" and user_key as "user". The
    // keys appear in sorted order, quotes are escaped, and the two UTF-8 bytes of the accented
    // letter are sent as they are. The expected text is split because a raw string does not read
    // \x escapes.
    auto req = server_.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/1/messages.json");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, R"({"message":"Disk \"full\" )"
                        "\xC3\xA9"
                        R"(","token":"t-1","user":"u-1"})");

    // Empty texts are sent as they are.
    ASSERT_TRUE(call(push("", "", "")));
    EXPECT_EQ(server_.last_request().body, R"({"message":"","token":"","user":""})");
}

TEST_F(PushoverToolTest, SucceedsOnTwoHundredsOnlyAndFailsWithTheAnswer) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // none: success
    };
    // 299 and 300 mark the edge between success and failure. A success ignores its body, even one
    // that is not JSON. With an empty error body the message simply ends after the colon and
    // space.
    const Case cases[] = {
        {200, "anything at all", std::nullopt},
        {204, "", std::nullopt},
        {299, "odd but fine", std::nullopt},
        {300, "choices", "Pushover alert failed: choices"},
        {400, "invalid user", "Pushover alert failed: invalid user"},
        {429, R"({"errors":["too many"]})", R"(Pushover alert failed: {"errors":["too many"]})"},
        {500, "", "Pushover alert failed: "},
    };
    for (const auto& c : cases) {
        // Each row registers its own reply for the same route before calling, so the answer
        // belongs to that row.
        server_.on("POST", "/1/messages.json", Reply::text(c.body, c.status));
        auto answer = call(push());
        if (!c.error) {
            ASSERT_TRUE(answer) << c.status << ": " << answer.error().message();
            EXPECT_EQ(*answer, "Notification dispatched successfully.");
        } else {
            ASSERT_FALSE(answer) << c.status;
            EXPECT_EQ(answer.error().message(), *c.error);
        }
    }
    // The failure text is decoded by the charset the answer names.
    server_.on("POST", "/1/messages.json", Reply::text("caf\xE9", 400, "text/plain; charset=ISO-8859-1"));
    // The single byte E9 is the accented letter in ISO-8859-1 and must come out as the UTF-8 pair
    // C3 A9.
    auto answer = call(push());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Pushover alert failed: caf\xC3\xA9");
}

TEST_F(PushoverToolTest, AnAcceptedPushDoesNotWaitForItsBody) {
    // The body breaks off: reading it would fail the call.
    Reply accepted = Reply::text("", 200);
    // One piece of unfinished JSON is sent and the connection is closed, so the status line alone
    // has to be enough for success.
    accepted.pieces = std::vector<std::string>{"{\"status\":"};
    accepted.close_early = true;
    server_.on("POST", "/1/messages.json", accepted);
    auto answer = call(push());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Notification dispatched successfully.");
}

TEST_F(PushoverToolTest, ChecksItsArgumentsInOrderBeforeSending) {
    struct Case {
        Json input;
        std::string error;
    };
    // The order is user_key, api_token, message, and the first fault is the one reported: the
    // empty object lacks all three but names user_key. A number, a null or an array counts as
    // missing, while an empty string is accepted, as an earlier test shows.
    const Case cases[] = {
        {Json::object(), "Missing 'user_key' argument"},
        {Json("message"), "Missing 'user_key' argument"},
        {Json{{"user_key", 1}, {"api_token", "t"}, {"message", "m"}}, "Missing 'user_key' argument"},
        {Json{{"user_key", "u"}, {"message", "m"}}, "Missing 'api_token' argument"},
        {Json{{"user_key", "u"}, {"api_token", nullptr}, {"message", "m"}}, "Missing 'api_token' argument"},
        {Json{{"user_key", "u"}, {"api_token", "t"}}, "Missing 'message' argument"},
        {Json{{"user_key", "u"}, {"api_token", "t"}, {"message", Json::array()}}, "Missing 'message' argument"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // Checked after all rows: a refused call must not have reached the server.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST(PushoverToolOffline, NoConnectionFailsWithTheClientsMessage) {
    tarvenix::testing::ClosedPort port;
    // Port 0 would mean that no port was obtained, and the address below would then test something
    // else.
    ASSERT_NE(port.port(), 0);
    auto answer = PushoverTool(port.url()).execute({{"user_key", "u"}, {"api_token", "t"}, {"message", "m"}});
    ASSERT_FALSE(answer);
    // Just the start of the message is compared, up to the full request address; the reason that
    // follows is left open.
    EXPECT_TRUE(
        answer.error().message().starts_with("error sending request for url (" + port.url() + "/1/messages.json)"))
        << answer.error().message();
}

TEST(PushoverToolMasking, BothKeysAreHiddenInWhatATurnReports) {
    // The masking lives in the agent code and works on the argument names, so these must stay the
    // same as in the tool's schema. The message is no secret and stays readable.
    Json shown = agent::mask_secret_inputs({{"user_key", "u-secret"}, {"api_token", "t-secret"}, {"message", "Hi"}});
    EXPECT_EQ(shown["user_key"], std::string(SECRET_MASK));
    EXPECT_EQ(shown["api_token"], std::string(SECRET_MASK));
    EXPECT_EQ(shown["message"], "Hi");
}

}  // namespace
}  // namespace tarvenix::tools
