// The `web_search` tool: answers a query from the search service that the configuration's
// `search_provider` names at each call, the results page when it names none.
#pragma once

#include <memory>
#include <string>

#include "config/shared_config.h"
#include "net/http_client.h"
#include "tools/builtin_names.h"
#include "tools/builtin/results_page.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// Where each service is reached; the public hosts by default, fakes in tests.
struct SearchEndpoints {
    std::string brave = "https://api.search.brave.com";
    std::string exa = "https://api.exa.ai";
    std::string firecrawl = "https://api.firecrawl.dev";
    std::string perplexity = "https://api.perplexity.ai";
    std::string tavily = "https://api.tavily.com";
    std::string duckduckgo{kDuckDuckGoHost};
    // The SearXNG instance used while SEARXNG_URL is unset or not valid UTF-8.
    std::string searxng_default = "http://localhost:8080";
};

class WebSearchTool final : public Tool {
public:
    // Reads `search_provider` and `search_api_key` from `config` at every call.
    explicit WebSearchTool(config::SharedConfigPtr config, SearchEndpoints endpoints = {});

    std::string_view name() const override { return builtin::kWebSearch.name; }
    std::string_view description() const override { return builtin::kWebSearch.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kWebSearch.requires_approval; }
    // One request, no retry; any HTTP status answers the body as it came.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    config::SharedConfigPtr config_;
    SearchEndpoints endpoints_;
    net::HttpClient client_;  // shared by every call; no time-outs
};

}  // namespace tarvenix::tools
