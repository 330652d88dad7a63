/*
 * Manages LLM providers, whose settings live in one table and whose API keys live in the
 * credential store under an id derived from the provider name. The mask stands in for a key in
 * both directions: lists go out with it, and a save or model query that sends it back means the
 * stored key. Saving writes the key before the row, and deleting removes the row before the key,
 * so a row is not left behind by a failed key step.
 */
#include "web/routes/provider_routes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret_mask.h"
#include "common/unicode.h"
#include "db/credentials.h"
#include "db/llm_providers.h"
#include "net/http_client.h"
#include "web/responses.h"
#include "web/secret_masking.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxModels = 100;

Response models_answer(std::vector<std::string> models = {}) {
    return Response::from(write_json_answer(ModelsResponse{std::move(models)}));
}

// The stored key of `provider`, but only for its own address: a key is never sent where the
// caller points. The mask when there is none to use.
std::string stored_key_for(const std::string& provider, const std::string& base_url) {
    std::string mask(SECRET_MASK);
    auto row = db::get_llm_provider(provider);
    if (!row || !*row || (*row)->base_url != base_url) return mask;
    auto credential = db::find_credential(db::provider_key_id(provider));
    if (!credential || !*credential) return mask;
    auto key = db::reveal(**credential);
    // A key that cannot be revealed also becomes the mask, which the caller treats as no key.
    return key ? std::move(*key) : mask;
}

std::vector<std::string> model_ids(const std::string& body) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so the next test covers it.
    Json doc = Json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array()) return {};
    std::vector<std::string> ids;
    for (const Json& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    // std::string compares as unsigned bytes, which is UTF-8 order.
    std::sort(ids.begin(), ids.end());
    // unique removes only neighbouring duplicates, hence the sort before it: b, a, b becomes a, b,
    // b and then a, b. The cut comes last, so the limit counts distinct names.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > kMaxModels) ids.resize(kMaxModels);
    return ids;
}

}  // namespace

Response list_llm_providers_handler(const AppState&, RouteInput&) {
    auto rows = db::list_llm_providers();
    if (!rows) return error_answer("Failed to list providers: " + rows.error().message());
    return Response::from(write_json_answer(mask_llm_providers(std::move(*rows))));
}

Response save_llm_provider_handler(const AppState&, RouteInput& input) {
    auto& request = std::get<SaveLlmProviderRequest>(input.body);
    // A nameless row could be neither addressed nor deleted, yet would show in every picker.
    if (unicode::trim(request.name).empty()) return error_answer("Provider name cannot be empty");
    // The client sent back what the list showed it, so the key is unchanged. Storing the mask
    // would overwrite the real key; instead the save goes on only if a credential with this
    // provider's id exists.
    if (request.api_key == SECRET_MASK) {
        auto stored = db::list_credentials();
        if (!stored) return error_answer("Database error listing credentials: " + stored.error().message());
        std::string key_id = db::provider_key_id(request.name);
        bool found =
            std::any_of(stored->begin(), stored->end(), [&](const db::Credential& c) { return c.id == key_id; });
        if (!found) return error_answer("Cannot save masked value for new provider key");
    } else {
        // The key is stored first, so a failure here returns before the row is touched.
        auto credential = db::provider_key_credential(request.name, request.api_key);
        if (!credential) return error_answer("Failed to save API key to credentials: " + credential.error().message());
        if (auto saved = db::save_credential(*credential); !saved) {
            return error_answer("Failed to save API key to credentials: " + saved.error().message());
        }
    }
    db::LlmProviderRecord row{
        .name = request.name,
        .driver = request.driver,
        .base_url = request.base_url,
        .model = request.model,
        .temperature = request.temperature,
        .thinking = request.thinking,
        .max_tokens = request.max_tokens,
        .is_default = request.is_default,
    };
    // The row has no key field; the key is found again through the id built from the name.
    if (auto saved = db::save_llm_provider(row); !saved) {
        return error_answer("Failed to save provider: " + saved.error().message());
    }
    return ok_answer();
}

Response delete_llm_provider_handler(const AppState&, RouteInput& input) {
    std::string name(input.param("name"));
    if (auto deleted = db::delete_llm_provider(name); !deleted) {
        return error_answer("Failed to delete provider: " + deleted.error().message());
    }
    // Reported rather than ignored: the row is gone, and the same request again removes the key.
    if (auto deleted = db::delete_credential(db::provider_key_id(name)); !deleted) {
        return error_answer("Failed to delete provider: " + deleted.error().message());
    }
    return ok_answer();
}

Response list_models_handler(const AppState&, RouteInput& input) {
    const auto& request = std::get<ModelsRequest>(input.body);
    if (request.llm_base_url.empty()) return models_answer();

    std::string key = request.llm_api_key;
    // Without a provider name the mask stays as it is, and then counts as no key below.
    if (key == SECRET_MASK && request.provider_name) key = stored_key_for(*request.provider_name, request.llm_base_url);

    const std::string& base = request.llm_base_url;
    // A plain substring test on the address. For a match the query goes ahead without a key,
    // though a usable one is still sent.
    bool keyless_server = base.find("11434") != std::string::npos || base.find("ollama") != std::string::npos;
    bool usable_key = !key.empty() && key != SECRET_MASK;
    if (!keyless_server && !usable_key) return models_answer();

    std::string_view trimmed = base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto outgoing = net::Request::get(std::string(trimmed) + "/models");
    if (usable_key) outgoing.header("Authorization", "Bearer " + key);

    net::ClientOptions options;
    options.total_timeout = kModelListTimeout;
    // A redirect could lead to another host, so the request, with its key, goes only to the
    // address given.
    options.follow_redirects = false;
    net::HttpClient client(options);
    auto answer = client.send(outgoing);
    if (!answer) return models_answer();
    // The HTTP status is not consulted: a body without a "data" array simply gives an empty list.
    return models_answer(model_ids(answer->body));
}

}  // namespace tarvenix::web
