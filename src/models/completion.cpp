/*
 * Asks a model provider for one whole answer, as plain text or as a parsed JSON value. Both entry
 * points send the prompt through fetch_reply, differing in the request mode, and pass the body to
 * answer_of, which takes the answer out by the provider's API style. A failed step returns its
 * error at once, so the later ones run only on good input.
 */
#include "models/completion.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "models/request_forms.h"

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;

// Sends a whole-answer request and gives the body of a 2xx status.
LlmResult<std::string> fetch_reply(const net::HttpClient& client, const ResolvedProvider& provider,
                                   std::string_view prompt, RequestMode mode) {
    // Comes before anything is built or sent, so a refused provider is not contacted here.
    if (auto refused = refuse_borrowed_address(provider)) return std::unexpected(*refused);
    auto request = build_request(provider, prompt, mode);
    auto response = client.send(request);
    if (!response) return std::unexpected(LlmError::network(response.error().message));
    if (response->status < 200 || response->status > 299) {
        // The error message quotes the reply, so the decoded text goes through mask_key first.
        std::string body = mask_key(net::decode_text(response->body, response->content_type()), provider.api_key);
        return std::unexpected(LlmError::api(fmt::format("API error for {}: {}", display_name(provider.kind), body)));
    }
    return std::move(response->body);
}

// The answer in a reply's body, which must be JSON.
LlmResult<std::string> answer_of(ApiStyle style, std::string_view body) {
    if (auto answer = read_answer(style, body)) return std::move(*answer);
    // Reached when read_answer gives nothing; with exceptions off, malformed JSON comes back as a
    // discarded value.
    Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
        return std::unexpected(LlmError::network("error decoding response body: not valid JSON"));
    }
    return extract_answer(style, reply);
}

}  // namespace

LlmResult<std::string> complete_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                     std::string_view prompt) {
    auto reply = fetch_reply(client, provider, prompt, RequestMode::Plain);
    if (!reply) return std::unexpected(reply.error());
    return answer_of(api_style(provider.kind), *reply);
}

LlmResult<Json> complete_json_with(const net::HttpClient& client, const ResolvedProvider& provider,
                                   std::string_view prompt) {
    auto reply = fetch_reply(client, provider, prompt, RequestMode::Json);
    if (!reply) return std::unexpected(reply.error());
    auto answered = answer_of(api_style(provider.kind), *reply);
    if (!answered) return std::unexpected(answered.error());
    std::string answer = std::move(*answered);
    // The answer is itself JSON text inside the reply's JSON, so a fault here is a parse error,
    // while an undecodable body is a network error.
    auto value = tarvenix::json::read<Json>(answer);
    if (!value) return std::unexpected(LlmError::parse(value.error().message()));
    return std::move(*value);
}

}  // namespace tarvenix::models
