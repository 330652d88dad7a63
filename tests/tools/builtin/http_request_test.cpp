/*
 * Checks the HTTP request tool from its declared schema to the bytes it sends. The fixture's fake
 * server echoes method and body and records the parsed request, so a test can compare the tool's
 * answer with what arrived. Tests that need the raw bytes or a stand-alone proxy use a server for
 * a single request instead. The last test sends nothing: it checks how the inputs of this tool are
 * masked before a turn reports them.
 */
#include "tools/builtin/http_request.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent/redaction.h"
#include "common/ascii.h"
#include "common/secret_mask.h"
#include "fakes/fake_http_server.h"
#include "fakes/one_request_server.h"
#include "net/proxy.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using testing::FakeHttpServer;
using testing::OneRequestServer;
using testing::RecordedRequest;
using testing::Reply;

TEST(HttpRequestTool, NameSchemaAndFlags) {
    // Braces decide the shape here: {{"type", "string"}} becomes an object with one member, while
    // {"method", "url"} becomes an array of two texts.
    const Json want = {
        {"type", "object"},
        {"properties",
         {{"method", {{"type", "string"}, {"enum", {"GET", "POST", "PUT", "DELETE"}}}},
          {"url", {{"type", "string"}}},
          {"headers", {{"type", "object"}, {"description", "JSON object of header fields."}}},
          {"body", {{"type", "string"}, {"description", "Raw string request body."}}}}},
        {"required", {"method", "url"}},
    };
    HttpRequestTool tool;
    EXPECT_EQ(tool.name(), "http_request");
    EXPECT_EQ(tool.description(), "Executes a generic HTTP request.");
    EXPECT_EQ(tool.parameters(), want);
    // Compares the serialized text as well as the value, so the form in which the schema is
    // written out is pinned too.
    EXPECT_EQ(tool.parameters().dump(), want.dump());
    EXPECT_FALSE(tool.requires_approval());
}

// Every request is answered with its own method and body, so each case sees what arrived.
class HttpRequestToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers requests for which a test has set no reply of its own with on().
        server_.otherwise([](const RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });
    }
    // Makes a new tool for each call, so nothing can carry over from one request to the next.
    Result<std::string> call(Json input) const { return HttpRequestTool().execute(std::move(input)); }
    std::string url(const std::string& path = "/x") const { return server_.base_url() + path; }

    // GoogleTest builds a new fixture for each test, so the request count starts at zero and
    // last_request() cannot show another test's request.
    FakeHttpServer server_;
};

TEST_F(HttpRequestToolTest, ChecksItsArgumentsBeforeSendingAnything) {
    struct Case {
        Json input;
        std::string error;
    };
    // "URL" is a marker that the loop replaces with the fake server's address, so a request that
    // slipped past the checks would be counted there. The row with "get" and no url reports the
    // url, which shows that both arguments must be present before the method is judged. Methods
    // must match exactly: lower case or a leading blank is refused.
    const Case cases[] = {
        {Json::object(), "Missing 'method' argument"},
        {Json{{"method", 1}, {"url", "http://127.0.0.1:1/"}}, "Missing 'method' argument"},
        {Json{{"method", "GET"}}, "Missing 'url' argument"},
        {Json{{"method", "get"}}, "Missing 'url' argument"},
        {Json{{"method", "GET"}, {"url", Json::array()}}, "Missing 'url' argument"},
        {Json{{"method", "get"}, {"url", "URL"}}, "Unsupported HTTP method"},
        {Json{{"method", "PATCH"}, {"url", "URL"}}, "Unsupported HTTP method"},
        {Json{{"method", "HEAD"}, {"url", "URL"}}, "Unsupported HTTP method"},
        {Json{{"method", " GET"}, {"url", "URL"}}, "Unsupported HTTP method"},
        {Json("GET"), "Missing 'method' argument"},
    };
    // Takes a copy because the table is const and the marker is replaced in place.
    for (auto c : cases) {
        // The contains check comes before the lookup because operator[] would add a null "url" to
        // an object that has none, and would throw on the row that is a plain string.
        if (c.input.is_object() && c.input.contains("url") && c.input["url"] == "URL") c.input["url"] = url();
        auto answer = call(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpRequestToolTest, SendsEachMethodWithTheRawBodyAndNoContentTypeOfItsOwn) {
    struct Case {
        std::string method;
        // Empty means that the input has no "body" key at all, which differs from a body of the
        // wrong type; both end as an empty body on the wire.
        std::optional<Json> body;
        std::string sent;
    };
    const Case cases[] = {
        {"POST", Json("raw {\"not\": form} & bytes \xC3\xA9"), "raw {\"not\": form} & bytes \xC3\xA9"},
        {"PUT", Json("line one\nline two"), "line one\nline two"},
        {"DELETE", Json("gone"), "gone"},
        {"POST", std::nullopt, ""},
        {"PUT", std::nullopt, ""},
        {"DELETE", std::nullopt, ""},
        {"GET", std::nullopt, ""},
        // A body that is not a text is left out.
        {"POST", Json{{"a", 1}}, ""},
        {"PUT", Json(42), ""},
    };
    for (const auto& c : cases) {
        Json input = {{"method", c.method}, {"url", url("/m")}};
        if (c.body) input["body"] = *c.body;
        auto answer = call(input);
        ASSERT_TRUE(answer) << input.dump() << ": " << answer.error().message();
        // The answer is the server's echo, for example "DELETE:gone", so it proves the round trip;
        // the recorded request below proves the same from the server's side.
        EXPECT_EQ(*answer, c.method + ":" + c.sent);
        auto req = server_.last_request();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.body, c.sent) << input.dump();
        EXPECT_EQ(req.header("content-type"), std::nullopt) << input.dump();
    }
}

TEST_F(HttpRequestToolTest, SendsOnlyTheHeadersWhoseValuesAreTexts) {
    // Only X-A and Content-Type hold texts. The number, the null and the array are dropped without
    // being converted, and the request still goes out.
    auto answer = call({{"method", "POST"},
                        {"url", url()},
                        {"body", "{\"k\":1}"},
                        {"headers",
                         {{"X-B", 2},
                          {"X-A", "1"},
                          {"X-C", nullptr},
                          {"X-D", Json::array({"v"})},
                          {"Content-Type", "application/json"}}}});
    ASSERT_TRUE(answer) << answer.error().message();
    auto req = server_.last_request();
    EXPECT_EQ(req.header("x-a"), "1");
    for (const char* skipped : {"x-b", "x-c", "x-d"}) EXPECT_EQ(req.header(skipped), std::nullopt) << skipped;
    // A content type does arrive when the caller names one.
    EXPECT_EQ(req.header("content-type"), "application/json");

    // Headers that are not an object are ignored.
    for (const Json& headers : {Json("X-A: 1"), Json::array({"X-A", "1"}), Json(3)}) {
        // The call must still succeed: headers of the wrong type do not stop the request, they
        // merely add nothing to it.
        ASSERT_TRUE(call({{"method", "GET"}, {"url", url()}, {"headers", headers}}));
        EXPECT_EQ(server_.last_request().header("x-a"), std::nullopt) << headers.dump();
    }
}

TEST_F(HttpRequestToolTest, AnInvalidHeaderFailsWithoutShowingItsValue) {
    // The line break in the first value would otherwise start a header line of its own, "Injected:
    // yes". The second has a blank in its name, which HTTP does not allow.
    for (const Json& headers : {Json{{"X-Token", "secret\r\nInjected: yes"}}, Json{{"Bad Name", "secret"}}}) {
        auto answer = call({{"method", "GET"}, {"url", url()}, {"headers", headers}});
        ASSERT_FALSE(answer) << headers.dump();
        EXPECT_NE(answer.error().message().find("error sending request"), std::string::npos);
        // The value may be a key, so the error must not repeat it, even though the header is the
        // cause of the failure.
        EXPECT_EQ(answer.error().message().find("secret"), std::string::npos) << answer.error().message();
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpRequestToolTest, AnswersTheWholeBodyWhateverTheStatus) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string want;
    };
    std::string big(200000, 'z');
    // Error statuses are answers, not failures, and the body comes back in full. The latin1 row
    // expects its single byte 0xE9 as the two UTF-8 bytes 0xC3 0xA9, following the charset in the
    // content type; the 200000 letters show that long bodies are not cut.
    const Case cases[] = {
        {500, "oops", "text/plain", "oops"},
        {404, "{\"error\":\"none\"}", "application/json", "{\"error\":\"none\"}"},
        {201, "", "text/plain", ""},
        {302, "moved", "text/plain", "moved"},
        {200, "caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
        {200, big, "text/plain", big},
    };
    for (const auto& c : cases) {
        // The two rows with status 200 share the path /s200, so the test relies on the later reply
        // taking the place of the earlier one.
        server_.on("GET", "/s" + std::to_string(c.status), Reply::text(c.body, c.status, c.content_type));
        auto answer = call({{"method", "GET"}, {"url", url("/s" + std::to_string(c.status))}});
        ASSERT_TRUE(answer) << c.status << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.want) << c.status;
    }
}

TEST_F(HttpRequestToolTest, NoConnectionFailsWithTheClientsMessage) {
    auto answer = call({{"method", "GET"}, {"url", "http://127.0.0.1:1/?key=hidden"}});
    ASSERT_FALSE(answer);
    // The closing parenthesis right after the slash is part of the check: with "?key=hidden" still
    // in the address, the text would not be found.
    EXPECT_NE(answer.error().message().find("error sending request for url (http://127.0.0.1:1/)"), std::string::npos)
        << answer.error().message();
}

TEST(HttpRequestToolWire, SendsTheBodyOfAGetAndEmptyHeaderValues) {
    // Keeps the request as raw text, which is needed to see the exact header line and where the
    // body begins.
    OneRequestServer server;
    auto answer = HttpRequestTool().execute(
        {{"method", "GET"}, {"url", server.url("/get")}, {"body", "{\"query\":1}"}, {"headers", {{"X-Empty", ""}}}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "ok");
    std::string request = server.received();
    EXPECT_TRUE(request.starts_with("GET /get HTTP/1.1\r\n")) << request;
    // The line break in front ties the match to the start of a header line, and the one behind
    // shows that the header was sent with an empty value instead of being left out.
    EXPECT_NE(request.find("\r\nX-Empty:\r\n"), std::string::npos) << request;
    // The blank line ends the headers, so this proves that the body follows them directly and that
    // nothing comes after it.
    EXPECT_TRUE(request.ends_with("\r\n\r\n{\"query\":1}")) << request;
    // Lowered first, so that any spelling of the header name would be found.
    EXPECT_EQ(ascii::lowered(request).find("content-type"), std::string::npos) << request;
}

// A client without a proxy of its own takes the one proxy_config set for the process.
TEST(HttpRequestToolWire, GoesThroughTheProcessProxy) {
    OneRequestServer proxy;
    net::set_process_http_proxy(proxy.url(""));
    auto answer = HttpRequestTool().execute({{"method", "GET"}, {"url", "http://tarvenix.test/via-proxy"}});
    // Must come before the assertions: a failing ASSERT leaves the test at once, and the proxy
    // would then stay set for later tests in the same process.
    net::set_process_http_proxy("");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "ok");
    // A proxy is given the full address in the request line, where a direct request has just the
    // path, so this form shows which way the request went.
    EXPECT_TRUE(proxy.received().starts_with("GET http://tarvenix.test/via-proxy HTTP/1.1\r\n"));
}

// What the turn shows of an input in events and logs.
TEST(HttpRequestToolMasking, KeyHeadersAreHiddenInWhatATurnReports) {
    // The names vary in case and in form on purpose, since header names ignore case and services
    // name their key headers differently.
    Json input = {{"method", "GET"},
                  {"url", "https://api.test/"},
                  {"headers",
                   {{"Authorization", "Bearer s1"},
                    {"proxy-authorization", "Basic s2"},
                    {"X-API-Key", "s3"},
                    {"api-key", "s4"},
                    {"X-Subscription-Token", "s5"},
                    {"Cookie", "s6"},
                    {"X-Auth-Token", "s7"},
                    {"PRIVATE-TOKEN", "s8"},
                    {"X-Goog-Api-Key", "s9"},
                    {"apikey", "s10"},
                    {"X-Client-Secret", "s11"},
                    {"Accept", "text/html"}}}};
    Json shown = agent::mask_secret_inputs(input);
    for (const char* name :
         {"Authorization", "proxy-authorization", "X-API-Key", "api-key", "X-Subscription-Token", "Cookie",
          "X-Auth-Token", "PRIVATE-TOKEN", "X-Goog-Api-Key", "apikey", "X-Client-Secret"}) {
        // The whole value is replaced, including a scheme word such as "Bearer". The header names
        // must survive: a lookup of a missing name would yield null and fail the comparison.
        EXPECT_EQ(shown["headers"][name], std::string(SECRET_MASK)) << name;
    }
    // Ordinary headers and the address stay readable, so the report still tells what was
    // requested.
    EXPECT_EQ(shown["headers"]["Accept"], "text/html");
    EXPECT_EQ(shown["url"], "https://api.test/");
}

}  // namespace
}  // namespace tarvenix::tools
