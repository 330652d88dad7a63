/*
 * Posts the query, decodes the answer to text and scans it for snippet cells by plain string
 * search, not with an HTML parser. Each cell runs through a fixed chain: cut at its end marker,
 * strip tags, decode entities, trim, number. A page without a usable cell gives a sentence naming
 * the query instead of an error.
 */
#include "tools/builtin/results_page.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace tarvenix::tools {
namespace {

// Matched byte for byte, so a cell with other quotes, another attribute or different spacing is
// not found.
constexpr std::string_view kSnippetStart = "<td class='result-snippet'>";
constexpr std::string_view kSnippetEnd = "</td>";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

// Drops every tag: "<" opens one, ">" closes one; a stray ">" goes too.
std::string strip_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_tag = false;
    for (char c : s) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return out;
}

// `from` must not be empty, or `at` would never advance. Inserted text is not scanned again within
// a pass: "&amp;amp;" becomes "&amp;" and stays so.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t at = 0;
    for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(s.substr(at, hit - at));
        out.append(to);
    }
    out.append(s.substr(at));
    return out;
}

// Each entity in its own pass, in this order, so "&amp;lt;" ends as "<".
std::string decode_entities(std::string s) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&quot;", "\""}, {"&#x27;", "'"}, {"&amp;", "&"}, {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"},
    };
    // The position in the list matters: "&amp;quot;" ends as "&quot;", because the pass for quotes
    // is over when the ampersand is decoded.
    for (auto [entity, text] : kEntities) s = replace_all(s, entity, text);
    return s;
}

}  // namespace

std::string parse_results_page(std::string_view page, std::string_view query) {
    std::string out;
    size_t n = 0;
    size_t at = page.find(kSnippetStart);
    while (at != std::string_view::npos) {
        size_t begin = at + kSnippetStart.size();
        at = page.find(kSnippetStart, begin);
        // The piece stops at the next start marker, so a cell without an end marker cannot swallow
        // its neighbour.
        std::string_view piece = page.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
        // Counted before the end marker is looked for, so a skipped cell leaves a gap: if the
        // second of three is unclosed, the answer holds [1] and [3].
        ++n;
        size_t end = piece.find(kSnippetEnd);
        if (end == std::string_view::npos) continue;
        // Tags go first. Decoding first would turn a written "&lt;b&gt;" into "<b>", which would
        // then be removed as markup.
        std::string text = decode_entities(strip_tags(piece.substr(0, end)));
        if (!out.empty()) out += "\n\n";
        out += fmt::format("[{}] {}", n, unicode::trim(text));
    }
    if (out.empty()) {
        return fmt::format(
            "No web search results found for '{}'. Ensure you have internet connectivity or try another query.", query);
    }
    return out;
}

Result<std::string> search_duckduckgo(const net::HttpClient& client, std::string_view query, std::string_view host) {
    auto request = net::Request::post_form(std::string(host) + "/lite/", {{"q", std::string(query)}});
    request.header("User-Agent", std::string(kUserAgent));
    auto response = client.send(request);
    if (!response) return fail(response.error().message);
    return parse_results_page(net::decode_text(response->body, response->content_type()), query);
}

}  // namespace tarvenix::tools
