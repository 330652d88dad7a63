/*
 * Checks the web search tool by pointing all its service addresses at a local fake server and
 * reading the requests that arrive. The provider name in the shared configuration selects the
 * path: a service request, a fixed text for a provider in development, or a search of a results
 * page for other names. Tests change that configuration, or the SEARXNG_URL variable, between
 * calls to show that both are read each time. The variable belongs to the whole process, so the
 * fixture clears it before each test and puts it back afterwards.
 */
#include "tools/builtin/web_search.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/ascii.h"
#include "fakes/fake_http_server.h"
#include "fakes/one_request_server.h"
#include "platform/env.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using testing::FakeHttpServer;
using testing::OneRequestServer;
using testing::RecordedRequest;
using testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One fake stands for every service; each answers with a body naming its route.
class WebSearchToolTest : public ::testing::Test {
protected:
    // A SEARXNG_URL set on the machine running the tests would send requests elsewhere, so it is
    // kept aside and unset. The catch-all reply names the method and path, which lets a test match
    // an answer to its request.
    void SetUp() override {
        saved_searxng_ = platform::env::get("SEARXNG_URL");
        platform::env::unset("SEARXNG_URL");
        server_.otherwise(
            [](const RecordedRequest& r) { return Reply::json(R"({"route": ")" + r.method + " " + r.path + R"("})"); });
        config_ = config::make_shared_config(config::Config::default_config());
    }
    // Tests set the variable themselves, so it must be unset again when it was not there before,
    // not just left alone.
    void TearDown() override {
        if (saved_searxng_)
            platform::env::set("SEARXNG_URL", *saved_searxng_);
        else
            platform::env::unset("SEARXNG_URL");
    }

    // Every service gets the same address, so requests can be told apart only by method, path,
    // headers and body.
    SearchEndpoints endpoints() const {
        std::string base = server_.base_url();
        return {base, base, base, base, base, base, base};
    }
    // The tool shares config_ with the fixture, so use() also reaches tools that already exist.
    WebSearchTool tool() const { return WebSearchTool(config_, endpoints()); }
    void use(std::string provider, std::string key) {
        auto c = config::Config::default_config();
        c.search_provider = std::move(provider);
        c.search_api_key = std::move(key);
        // Replaces the contents and not the pointer; a new pointer would leave existing tools with
        // the old configuration.
        config_->replace(c);
    }
    // The headers the tool chose: without what the transport always adds and what the fake
    // server records of the connection.
    static Headers chosen_headers(const RecordedRequest& r) {
        // "accept" is left out here because the provider test checks it by itself. The names are
        // compared exactly, in lower case.
        static const std::set<std::string> kTransport = {"host",       "content-length", "accept",     "local_addr",
                                                         "local_port", "remote_addr",    "remote_port"};
        Headers out;
        for (const auto& h : r.headers) {
            if (!kTransport.contains(h.first)) out.push_back(h);
        }
        // Sorted so that the order in which the client sends its headers does not matter.
        std::ranges::sort(out);
        return out;
    }

    FakeHttpServer server_;
    config::SharedConfigPtr config_;
    // Empty when the variable was not set before the test.
    std::optional<std::string> saved_searxng_;
};

TEST_F(WebSearchToolTest, SendsEachProvidersRequestAndAnswersTheBodyAsReceived) {
    struct Case {
        std::string provider;
        std::string method;
        std::string target;
        Headers headers;  // sorted by name
        std::string body;
        std::string accept = "*/*";
    };
    const std::string json_type = "application/json";
    // The query "a b&c" shows the encoding: a GET address needs "%20" and "%26", or the "&" would
    // start a new parameter, while JSON bodies carry it unchanged. Mixed spellings such as
    // "FIRECRAWL" show that case is ignored. Tavily gets its key in the body, and searxng gets
    // none although one is configured.
    const Case cases[] = {
        {"Brave", "GET", "/res/v1/web/search?q=a%20b%26c", {{"x-subscription-token", "key-1"}}, "", json_type},
        {"exa",
         "POST",
         "/search",
         {{"content-type", json_type}, {"x-api-key", "key-1"}},
         R"({"numResults":3,"query":"a b&c"})"},
        {"FIRECRAWL",
         "POST",
         "/v0/search",
         {{"authorization", "Bearer key-1"}, {"content-type", json_type}},
         R"({"query":"a b&c"})"},
        {"perplexity",
         "POST",
         "/chat/completions",
         {{"authorization", "Bearer key-1"}, {"content-type", json_type}},
         R"({"messages":[{"content":"You are a web searcher. Return the search results for the user's query.",)"
         R"("role":"system"},{"content":"a b&c","role":"user"}],"model":"llama-3-sonar-small-32k-online"})"},
        {"tavily",
         "POST",
         "/search",
         {{"content-type", json_type}},
         R"({"api_key":"key-1","query":"a b&c","search_depth":"basic"})"},
        {"searxng", "GET", "/search?q=a%20b%26c&format=json", {}, ""},
    };
    platform::env::set("SEARXNG_URL", server_.base_url());
    for (const auto& c : cases) {
        use(c.provider, "key-1");
        size_t before = server_.request_count();
        // The agent context is passed along to show that it does not reach the service: the bodies
        // are compared whole.
        auto result = tool().execute(Json{{"query", "a b&c"}, {"_agent_context", "Beta"}});
        ASSERT_TRUE(result) << c.provider << ": " << result.error().message();
        ASSERT_EQ(server_.request_count(), before + 1) << c.provider;
        auto req = server_.last_request();
        // The fake names the path without its query string, so the Brave answer ends at
        // "/res/v1/web/search" although the target goes on with "?q=".
        EXPECT_EQ(*result, R"({"route": ")" + req.method + " " + req.path + R"("})");
        EXPECT_EQ(req.method, c.method) << c.provider;
        EXPECT_EQ(req.target, c.target) << c.provider;
        EXPECT_EQ(chosen_headers(req), c.headers) << c.provider;
        EXPECT_EQ(req.header("accept"), c.accept) << c.provider;
        EXPECT_EQ(req.body, c.body) << c.provider;
    }
}

TEST_F(WebSearchToolTest, SearxngAddressComesFromTheEnvironmentAtEachCall) {
    use("searxng", "");
    // Made once, before the variable changes, so an address fixed at construction would fail the
    // later checks.
    auto t = tool();
    ASSERT_TRUE(t.execute(Json{{"query", "x"}}));  // unset: the local default
    EXPECT_EQ(server_.last_request().target, "/search?q=x&format=json");

    platform::env::set("SEARXNG_URL", server_.base_url() + "/");
    ASSERT_TRUE(t.execute(Json{{"query", "x"}}));
    // The address is joined as it stands: its closing slash is kept and gives a double one.
    EXPECT_EQ(server_.last_request().target, "//search?q=x&format=json");

    platform::env::set("SEARXNG_URL", "http://127.0.0.1:1\xFF");  // not UTF-8: the default again
    ASSERT_TRUE(t.execute(Json{{"query", "y"}}));
    EXPECT_EQ(server_.last_request().target, "/search?q=y&format=json");
    // Three calls and three requests: the unreadable address led back to the default without a
    // failed attempt showing in the answer.
    EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(WebSearchToolTest, KeyedProvidersNeedAKeyAndSendNothingWithout) {
    // The second name is the spelling used in the message, which does not follow the configured
    // one: "exa" is reported as "Exa".
    for (auto [provider, name] : {std::pair{"Brave", "Brave"},
                                  {"exa", "Exa"},
                                  {"firecrawl", "Firecrawl"},
                                  {"Perplexity", "Perplexity"},
                                  {"tavily", "Tavily"}}) {
        use(provider, "");
        auto result = tool().execute(Json{{"query", "q"}});
        ASSERT_FALSE(result) << provider;
        EXPECT_EQ(result.error().message(), std::string("Missing TARVENIX_SEARCH_API_KEY for ") + name);
    }
    EXPECT_EQ(server_.request_count(), 0u);

    use("tavily", "  ");  // blanks are a key, sent as they are
    ASSERT_TRUE(tool().execute(Json{{"query", "q"}}));
    EXPECT_EQ(Json::parse(server_.last_request().body)["api_key"], "  ");
    for (auto [provider, header] : {std::pair{"brave", "\r\nx-subscription-token:"}, {"exa", "\r\nx-api-key:"}}) {
        use(provider, "  ");
        // Keeps the request as raw text, since a parsed header could not show how a blank key was
        // sent. A new server is made for each provider.
        OneRequestServer raw;
        std::string base = raw.url("");
        ASSERT_TRUE(WebSearchTool(config_, {base, base, base, base, base, base, base}).execute(Json{{"query", "q"}}));
        // HTTP reads a field value without its surrounding blanks: the header goes, empty.
        EXPECT_NE(ascii::lowered(raw.received()).find(header), std::string::npos) << provider;
    }
}

TEST_F(WebSearchToolTest, ProvidersInDevelopmentAnswerWithoutTheNetwork) {
    // These names work with an empty key and give a successful answer, not an error, so a caller
    // can tell the result is simulated only from its text.
    for (auto [provider, label] : {std::pair{"Gemini", "Gemini Search Grounding"},
                                   {"grok", "Grok Web Search"},
                                   {"kimi", "Kimi Web Search"},
                                   {"MiniMax", "MiniMax Search"},
                                   {"ollama", "Ollama Web Search"},
                                   {"openai", "OpenAI Native Web Search"},
                                   {"codex", "Codex Hosted Search"},
                                   {"parallel", "Parallel Search"},
                                   {"parallel_mcp", "Parallel Search (Free MCP)"},
                                   {"baidu", "Baidu Search"}}) {
        use(provider, "");
        auto result = tool().execute(Json{{"query", "tide 'tables'"}});
        ASSERT_TRUE(result) << provider;
        // The query goes in as it is, without escaping, so its own quotes end up inside the
        // surrounding ones.
        EXPECT_EQ(*result, std::string("Integration for ") + label +
                               " is currently in development. Simulated result for 'tide 'tables''");
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebSearchToolTest, EveryOtherWordSearchesTheResultsPage) {
    server_.on("POST", "/lite/", Reply::text("<td class='result-snippet'>hit</td>", 200, "text/html"));
    // The name is not trimmed, so " brave" is not Brave and falls through to the results page, as
    // do an unknown and an empty name.
    for (std::string provider : {"duckduckgo", " brave", "bing", ""}) {
        use(provider, "key-1");
        auto result = tool().execute(Json{{"query", "a b"}});
        ASSERT_TRUE(result) << provider;
        EXPECT_EQ(*result, "[1] hit") << provider;
        EXPECT_EQ(server_.last_request().target, "/lite/");
        // This request is a form post, where a blank becomes "+", unlike the "%20" in the GET
        // addresses.
        EXPECT_EQ(server_.last_request().body, "q=a+b");
    }
}

TEST_F(WebSearchToolTest, ErrorStatusesAreAnsweredAndFailuresAreTheClientsMessage) {
    const std::string body = R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})";
    server_.on("POST", "/search", Reply::json(body, 401));
    use("tavily", "bad");
    auto t = tool();
    auto result = t.execute(Json{{"query", "q"}});
    // A 401 is still a successful call: the service's body is handed on as the answer, and only a
    // request that gets no reply is an error.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, body);

    // The configuration is read at each call.
    use("brave", "key");
    ASSERT_TRUE(t.execute(Json{{"query", "q"}}));
    EXPECT_EQ(server_.last_request().path, "/res/v1/web/search");

    std::string gone;
    {
        // Destroyed at the end of the block, which leaves an address where nothing listens.
        FakeHttpServer closed;
        gone = closed.base_url();
    }
    SearchEndpoints nowhere = endpoints();
    nowhere.brave = gone;
    auto failed = WebSearchTool(config_, nowhere).execute(Json{{"query", "q"}});
    ASSERT_FALSE(failed);
    // The closing bracket comes right after the path, so the message must leave out the query
    // string and with it the search text.
    EXPECT_TRUE(failed.error().message().starts_with("error sending request for url (" + gone + "/res/v1/web/search)"))
        << failed.error().message();
}

// Uses TEST with a suite name of its own, because GoogleTest does not allow TEST and TEST_F in one
// suite. The tool gets no endpoints here and is never executed, so nothing is sent.
TEST(WebSearchTool, Schema) {
    WebSearchTool tool(config::make_shared_config(config::Config::default_config()));
    EXPECT_EQ(tool.parameters().dump(), R"({"properties":{"query":{"description":"The search query","type":"string"}},)"
                                        R"("required":["query"],"type":"object"})");
    EXPECT_EQ(tool.name(), "web_search");
    EXPECT_FALSE(tool.requires_approval());
}

}  // namespace
}  // namespace tarvenix::tools
