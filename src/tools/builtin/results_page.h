// The key-free web search: the query posted to DuckDuckGo's lite results page, whose snippet
// cells are cut out with fixed markers and answered as a numbered list.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http_client.h"

namespace tarvenix::tools {

inline constexpr std::string_view kDuckDuckGoHost = "https://lite.duckduckgo.com";

// POSTs the query to `host` + "/lite/" and answers the page's snippets, whatever the status.
// Fails only with the HTTP client's message.
Result<std::string> search_duckduckgo(const net::HttpClient& client, std::string_view query,
                                      std::string_view host = kDuckDuckGoHost);

// The snippets of a results page as "[n] text" lines joined by blank lines, or the
// no-results text for `query` when the page holds none.
std::string parse_results_page(std::string_view page, std::string_view query);

}  // namespace tarvenix::tools
