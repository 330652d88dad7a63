/*
 * Turns a query into one HTTP request to a search provider and returns the reply's body as text.
 * The configured word is looked up in a table, and the row found selects either a request shape in
 * build_request or a fixed placeholder text; with no row, the results page search takes over.
 * Provider and key are read anew at each call, while the endpoints and the HTTP client are set
 * once at construction.
 */
#include "tools/builtin/web_search.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/unicode.h"
#include "common/utf8.h"
#include "json/writer.h"
#include "platform/env.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// The request shapes build_request knows, plus InDevelopment, which execute must answer itself:
// build_request's default case would send it to SearXNG.
enum class Service { Brave, Exa, Firecrawl, Perplexity, Tavily, Searxng, InDevelopment };

struct Provider {
    // Compared with the lower-cased setting, so it must be written in lower case here.
    std::string_view word;
    Service service;
    std::string_view label;  // the name in the missing-key error, or the in-development label
};

// A provider with its own request needs an enumerator, a row and a case in build_request; one that
// only answers the placeholder needs just a row. SearXNG's label is empty because it is exempt
// from the key check, the one place that would print it.
constexpr Provider kProviders[] = {
    {"brave", Service::Brave, "Brave"},
    {"exa", Service::Exa, "Exa"},
    {"firecrawl", Service::Firecrawl, "Firecrawl"},
    {"perplexity", Service::Perplexity, "Perplexity"},
    {"tavily", Service::Tavily, "Tavily"},
    {"searxng", Service::Searxng, ""},
    {"gemini", Service::InDevelopment, "Gemini Search Grounding"},
    {"grok", Service::InDevelopment, "Grok Web Search"},
    {"kimi", Service::InDevelopment, "Kimi Web Search"},
    {"minimax", Service::InDevelopment, "MiniMax Search"},
    {"ollama", Service::InDevelopment, "Ollama Web Search"},
    {"openai", Service::InDevelopment, "OpenAI Native Web Search"},
    {"codex", Service::InDevelopment, "Codex Hosted Search"},
    {"parallel", Service::InDevelopment, "Parallel Search"},
    {"parallel_mcp", Service::InDevelopment, "Parallel Search (Free MCP)"},
    {"baidu", Service::InDevelopment, "Baidu Search"},
};

// The parameter type lets call sites pass braced key and value pairs, which become a JSON object.
std::string json_text(const nlohmann::json& body) { return tarvenix::json::dump(body); }

// Looked up for each SearXNG request, not once at construction. The caller appends /search to the
// value as it stands, so a trailing slash in it would be doubled.
std::string searxng_base(const SearchEndpoints& endpoints) {
    auto url = platform::env::get("SEARXNG_URL");
    if (!url || !utf8::is_valid(*url)) return endpoints.searxng_default;
    return *url;
}

// Expects a non-empty key for every service but SearXNG, which execute has checked. The GET
// requests percent-encode the query, so that "a&b" travels as "a%26b" and does not end the q
// parameter; the POST requests leave escaping to the JSON writer.
net::Request build_request(Service service, const SearchEndpoints& endpoints, const std::string& key,
                           const std::string& query) {
    switch (service) {
        case Service::Brave:
            return net::Request::get(endpoints.brave + "/res/v1/web/search?q=" + net::percent_encode(query))
                .header("Accept", "application/json")
                .header("X-Subscription-Token", key);
        case Service::Exa:
            return net::Request::post_json(endpoints.exa + "/search", json_text({{"numResults", 3}, {"query", query}}))
                .header("x-api-key", key);
        case Service::Firecrawl:
            return net::Request::post_json(endpoints.firecrawl + "/v0/search", json_text({{"query", query}}))
                .header("Authorization", "Bearer " + key);
        case Service::Perplexity: {
            Json body = {
                {"model", "llama-3-sonar-small-32k-online"},
                {"messages",
                 Json::array({
                     {{"role", "system"},
                      {"content", "You are a web searcher. Return the search results for the user's query."}},
                     {{"role", "user"}, {"content", query}},
                 })},
            };
            return net::Request::post_json(endpoints.perplexity + "/chat/completions", json_text(body))
                .header("Authorization", "Bearer " + key);
        }
        // The key goes in the body here, where the other keyed services take it in a header.
        case Service::Tavily:
            return net::Request::post_json(endpoints.tavily + "/search",
                                           json_text({{"api_key", key}, {"query", query}, {"search_depth", "basic"}}));
        default:
            return net::Request::get(
                fmt::format("{}/search?q={}&format=json", searxng_base(endpoints), net::percent_encode(query)));
    }
}

net::ClientOptions without_timeouts() {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(0);
    return options;
}

}  // namespace

WebSearchTool::WebSearchTool(config::SharedConfigPtr config, SearchEndpoints endpoints)
    : config_(std::move(config)), endpoints_(std::move(endpoints)), client_(without_timeouts()) {}

Json WebSearchTool::parameters() const {
    return schema::object({{"query", schema::property("string", "The search query")}}, {"query"});
}

Result<std::string> WebSearchTool::execute(Json input) const {
    auto query = required_string(input, "query", "Missing query string");
    if (!query) return fail(query.error());

    // Both settings are copied out in one read, so the word and the key belong to the same state
    // of the configuration, and the network wait happens outside the read.
    auto [word, key] = config_->read(
        [](const config::Config& c) { return std::pair(unicode::to_lower(c.search_provider), c.search_api_key); });

    const Provider* provider = nullptr;
    for (const auto& p : kProviders) {
        if (p.word == word) provider = &p;
    }
    // An empty setting, "duckduckgo" and a misspelt word such as "braev" all end here, and no key
    // is needed.
    if (!provider) return search_duckduckgo(client_, *query, endpoints_.duckduckgo);
    // Answered as a success before the key check, so these providers need no key and send nothing.
    if (provider->service == Service::InDevelopment) {
        return fmt::format("Integration for {} is currently in development. Simulated result for '{}'", provider->label,
                           *query);
    }
    if (provider->service != Service::Searxng && key.empty()) {
        return fail(fmt::format("Missing TARVENIX_SEARCH_API_KEY for {}", provider->label));
    }

    auto response = client_.send(build_request(provider->service, endpoints_, key, *query));
    if (!response) return fail(response.error().message);
    return net::decode_text(response->body, response->content_type());
}

}  // namespace tarvenix::tools
