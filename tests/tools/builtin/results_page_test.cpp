/*
 * Checks how a search results page is turned into numbered snippets, first by calling the parser
 * on page texts and then by fetching pages from a fake server. A page without a complete snippet
 * cell gives a fixed "no results" text that names the query. The fetch treats any page it receives
 * the same way, whatever the status; a failed connection is an error.
 */
#include "tools/builtin/results_page.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "fakes/fake_http_server.h"

namespace tarvenix::tools {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

std::string no_results(std::string_view query) {
    return "No web search results found for '" + std::string(query) +
           "'. Ensure you have internet connectivity or try another query.";
}

// The file is read without a check, so the results page must be present in the test data folder.
std::string fixture() { return *fs::read_file(TARVENIX_TEST_DATA "/results_page.html"); }

// Lines numbered by snippet cell: the unclosed second cell keeps its number unused, markup
// goes before entities are decoded, each entity in one pass, Unicode blanks trimmed.
const std::string kFixtureLines =
    "[1] Tea & coffee's history\n\n"
    "[3] \"Green\" tea: 5 < 6 > 4, <b>bold</b>, x<y, &amp; &copy;\n\n"
    "[4] \n\n"
    "[5] a  b it c";

TEST(ResultsPage, ParsesSnippetCells) {
    struct Case {
        std::string page;
        std::string want;
    };
    // Markup inside a cell is dropped without leaving a blank: x<b>y becomes xy. A tag that never
    // ends takes the rest of the cell with it, and the blank before it is trimmed. A cell without
    // its closing tag yields nothing, and the uppercase row shows that tag and class are matched
    // by case.
    const Case cases[] = {
        {fixture(), kFixtureLines},
        {"<td class='result-snippet'>a&nbsp;b</td>", "[1] a b"},
        {"<td class='result-snippet'>x<b>y</td><td class='result-snippet'>z</td>", "[1] xy\n\n[2] z"},
        {"<td class='result-snippet'>open <b</td>", "[1] open"},
        {"<td class='result-snippet'>never closed", no_results("q")},
        {"<TD CLASS='RESULT-SNIPPET'>shouting</td>", no_results("q")},
        {"<html><body>Nothing here</body></html>", no_results("q")},
        {"", no_results("q")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_results_page(c.page, "q"), c.want) << c.page;
}

TEST(ResultsPage, PostsTheFormAndParsesWhateverPageComesBack) {
    FakeHttpServer server;
    // The replies are handed out in this order, so the four searches below must keep it too:
    // fixture, 403, 500, ISO-8859-1 page.
    server.on_sequence("POST", "/lite/",
                       {Reply::text(fixture(), 200, "text/html; charset=utf-8"),
                        Reply::text("<html><body><h1>403 Forbidden</h1></body></html>", 403, "text/html"),
                        Reply::text("<html><body>Internal Server Error</body></html>", 500, "text/html"),
                        Reply::text("<td class='result-snippet'>caf\xE9</td>", 200, "text/html; charset=ISO-8859-1")});
    net::HttpClient client;

    auto page = search_duckduckgo(client, "a b&c", server.base_url());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(*page, kFixtureLines);
    auto req = server.last_request();
    EXPECT_EQ(req.target, "/lite/");
    // Form encoding turns the blank into "+" and "&" into %26; a bare "&" would start a second
    // field.
    EXPECT_EQ(req.body, "q=a+b%26c");
    EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");

    for (std::string_view status : {"403", "500"}) {
        auto error_page = search_duckduckgo(client, "tide tables", server.base_url());
        ASSERT_TRUE(error_page) << status;
        EXPECT_EQ(*error_page, no_results("tide tables")) << status;
    }
    auto latin1 = search_duckduckgo(client, "q", server.base_url());
    ASSERT_TRUE(latin1);
    EXPECT_EQ(*latin1, "[1] caf\xC3\xA9");
}

TEST(ResultsPage, UnreachableServiceIsTheClientsError) {
    // The address is copied out before the server is destroyed at the end of the block, leaving an
    // address where nothing answers.
    std::string gone;
    {
        FakeHttpServer server;
        gone = server.base_url();
    }
    auto result = search_duckduckgo(net::HttpClient(), "q", gone);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("error sending request for url (" + gone + "/lite/)"))
        << result.error().message();
}

}  // namespace
}  // namespace tarvenix::tools
