/*
 * Drives the Composio tool against a fake HTTP server and checks both sides of the exchange: the
 * request that arrives and the text the tool gives back. The fixture aims the tool at the server's
 * base URL, and the tests then read the last recorded request, or the request count where the tool
 * must refuse before sending. The tests of the schema and of key masking need no server.
 */
#include "tools/builtin/composio.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent/redaction.h"
#include "common/secret_mask.h"
#include "fakes/fake_http_server.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;

TEST(ComposioTool, NameSchemaAndFlags) {
    const Json want = {
        {"type", "object"},
        {"properties",
         {{"api_key", {{"type", "string"}, {"description", "Your Composio API credentials key."}}},
          {"action", {{"type", "string"}, {"description", "Composio action name (e.g. 'github_create_issue')."}}},
          {"parameters", {{"type", "object"}, {"description", "Action specific argument mappings."}}}}},
        {"required", {"api_key", "action", "parameters"}}};
    ComposioTool tool;
    EXPECT_EQ(tool.name(), "composio");
    EXPECT_EQ(tool.description(), "Invokes third-party app actions via Composio REST API.");
    EXPECT_EQ(tool.parameters(), want);
    EXPECT_FALSE(tool.requires_approval());
}

// Every request is answered with its status and a body naming its target.
class ComposioToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fallback for requests without a rule of their own, so a test that looks only at the
        // recorded request need not set up a reply.
        server_.otherwise([](const RecordedRequest& r) { return Reply::json(R"({"target":")" + r.target + "\"}"); });
    }
    // Builds a new tool for each call, so a test can make several calls without one tool object
    // carrying anything over.
    Result<std::string> call(Json input) const { return ComposioTool(server_.base_url()).execute(std::move(input)); }
    FakeHttpServer server_;
};

TEST_F(ComposioToolTest, PostsTheParametersToTheActionWithTheKey) {
    server_.on("POST", "/v1/actions/github_create_issue", Reply::json(R"({"ok":true})"));
    // The four inputs part ways: api_key becomes a header, action the end of the path, and
    // parameters the whole body. The body check below shows that _agent_context is not sent along.
    auto answer = call({{"api_key", "k-123"},
                        {"action", "github_create_issue"},
                        {"parameters", {{"title", "x"}}},
                        {"_agent_context", "Beta"}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, R"({"ok":true})");
    // Read before the later calls in this test, which take its place as the last request.
    auto req = server_.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/actions/github_create_issue");
    EXPECT_EQ(req.header("x-api-key"), "k-123");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, R"({"title":"x"})");

    // The object itself, keys sorted at every depth, nothing added.
    ASSERT_TRUE(call({{"api_key", "k"},
                      {"action", "a"},
                      {"parameters", {{"z", 1}, {"a", {{"y", Json::array({1, "two"})}, {"b", nullptr}}}}}}));
    EXPECT_EQ(server_.last_request().body, R"({"a":{"b":null,"y":[1,"two"]},"z":1})");
    // Empty parameters still send a body, the two characters of an empty object.
    ASSERT_TRUE(call({{"api_key", "k"}, {"action", "a"}, {"parameters", Json::object()}}));
    EXPECT_EQ(server_.last_request().body, "{}");
}

TEST_F(ComposioToolTest, TheActionStaysOneSegmentOfTheActionsPath) {
    struct Case {
        std::string action;
        std::string target;
    };
    // Letters, digits and the marks _ - . ~ stay as they are, and other characters are
    // percent-encoded byte by byte: "a b%c" becomes a%20b%25c, and one accented letter of two
    // UTF-8 bytes becomes %C3%A9. Slash, question mark and hash are encoded too, so they cannot
    // begin a new segment, a query or a fragment. A name that is just "." or ".." has its dots
    // encoded, while "..." is left alone. An empty action is sent as well and leaves the path
    // ending in a slash.
    const Case cases[] = {
        {"github_create_issue", "/v1/actions/github_create_issue"},
        {"SLACK.send-message~2", "/v1/actions/SLACK.send-message~2"},
        {"../../admin", "/v1/actions/..%2F..%2Fadmin"},
        {"..", "/v1/actions/%2E%2E"},
        {".", "/v1/actions/%2E"},
        {"...", "/v1/actions/..."},
        {"x/execute?force=1#top", "/v1/actions/x%2Fexecute%3Fforce%3D1%23top"},
        {"a b%c", "/v1/actions/a%20b%25c"},
        {"\xC3\xA9", "/v1/actions/%C3%A9"},
        {"", "/v1/actions/"},
    };
    for (const auto& c : cases) {
        auto answer = call({{"api_key", "k"}, {"action", c.action}, {"parameters", Json::object()}});
        ASSERT_TRUE(answer) << c.action << ": " << answer.error().message();
        EXPECT_EQ(server_.last_request().target, c.target) << c.action;
    }
}

TEST_F(ComposioToolTest, AnswersTheServicesBodyWhateverTheStatus) {
    // An HTTP error status is not an error of the tool: the reply's body comes back as a value, so
    // the caller can read the service's own message.
    for (int status : {401, 404, 500}) {
        server_.on("POST", "/v1/actions/act", Reply::json(R"({"error":"bad key"})", status));
        auto answer = call({{"api_key", "wrong"}, {"action", "act"}, {"parameters", Json::object()}});
        ASSERT_TRUE(answer) << status << ": " << answer.error().message();
        EXPECT_EQ(*answer, R"({"error":"bad key"})");
    }
}

TEST_F(ComposioToolTest, ChecksItsArgumentsInOrderBeforeSending) {
    struct Case {
        Json input;
        std::string error;
    };
    // The order is api_key, action, parameters: the empty object lacks all three, yet only api_key
    // is named. A wrong type counts as missing, so a numeric key fails like an absent one, and
    // parameters must be a JSON object; text that spells an object, an array and null are refused.
    const Case cases[] = {
        {Json::object(), "Missing 'api_key' argument"},
        {Json{{"api_key", 5}, {"action", "a"}, {"parameters", Json::object()}}, "Missing 'api_key' argument"},
        {Json{{"api_key", "k"}, {"parameters", Json::object()}}, "Missing 'action' argument"},
        {Json{{"api_key", "k"}, {"action", "a"}}, "Missing 'parameters' argument"},
        {Json{{"api_key", "k"}, {"action", "a"}, {"parameters", R"({"title":"x"})"}}, "Missing 'parameters' argument"},
        {Json{{"api_key", "k"}, {"action", "a"}, {"parameters", Json::array()}}, "Missing 'parameters' argument"},
        {Json{{"api_key", "k"}, {"action", "a"}, {"parameters", nullptr}}, "Missing 'parameters' argument"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // The count covers all the rows above, so none of them reached the server.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ComposioToolTest, AKeyThatCannotBeAHeaderFailsWithoutShowingIt) {
    // The line break inside the key would end the header line and start a second one. The error
    // may name the header, so the cause can be found, but must not repeat the key.
    auto answer = call({{"api_key", "k-secret\r\nX-Injected: 1"}, {"action", "a"}, {"parameters", Json::object()}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find("x-api-key"), std::string::npos) << answer.error().message();
    EXPECT_EQ(answer.error().message().find("k-secret"), std::string::npos) << answer.error().message();
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST(ComposioToolMasking, TheKeyIsHiddenInWhatATurnReports) {
    // Calls the masking directly on an input shaped like the tool's, without running the tool. The
    // value under api_key is replaced whole, and the other two come through unchanged.
    Json shown = agent::mask_secret_inputs(
        {{"api_key", "k-secret"}, {"action", "github_create_issue"}, {"parameters", {{"title", "x"}}}});
    EXPECT_EQ(shown["api_key"], std::string(SECRET_MASK));
    EXPECT_EQ(shown["action"], "github_create_issue");
    EXPECT_EQ(shown["parameters"], Json({{"title", "x"}}));
}

}  // namespace
}  // namespace tarvenix::tools
