#include "models/universal_provider.h"

#include <nlohmann/json.hpp>

#include "db/credentials.h"
#include "db/llm_providers.h"
#include "models/completion.h"
#include "models/embedding.h"
#include "models/stream.h"

namespace tarvenix::models {
namespace {

net::ClientOptions client_options() {
    net::ClientOptions o;
    o.connect_timeout = kConnectTimeout;
    o.total_timeout = kRequestTimeout;
    return o;
}

// The plain key of a stored provider, or the empty text when it is missing or unreadable.
std::string stored_key(const db::LlmProviderRecord& record) {
    auto credential = db::find_credential(db::provider_key_id(record.name));
    if (!credential || !*credential) return "";
    auto key = db::reveal(**credential);
    return key ? *key : "";
}

std::optional<db::LlmProviderRecord> stored_record(const std::string& name) {
    if (!name.empty()) {
        if (auto named = db::get_llm_provider(name); named && *named) return **named;
    }
    if (auto fallback = db::get_default_llm_provider(); fallback && *fallback) return **fallback;
    return std::nullopt;
}

// The provider settings of the Config, copied under its read lock and nothing more: the
// database, the vault and the key file are read after the lock is released.
struct ProviderSettings {
    std::string provider;
    std::string api_key;
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> reasoning_effort;
};

ProviderSettings copy_settings(const config::SharedConfig& config) {
    return config.read([](const config::Config& c) {
        return ProviderSettings{c.llm_provider, c.llm_api_key, c.llm_model, c.llm_base_url, c.llm_reasoning_effort};
    });
}

ResolvedProvider from_settings(ProviderSettings s) {
    return resolve_from_settings(s.provider, std::move(s.api_key), std::move(s.model), s.base_url,
                                 std::move(s.reasoning_effort));
}

ResolvedProvider from_config_only(const config::SharedConfig& config) { return from_settings(copy_settings(config)); }

}  // namespace

ResolvedProvider resolve_provider(const config::SharedConfig& config) {
    auto settings = copy_settings(config);
    if (auto record = stored_record(settings.provider)) {
        return resolve_from_record(record->driver, record->base_url, record->model, record->thinking,
                                   stored_key(*record));
    }
    return from_settings(std::move(settings));
}

ResolvedProvider resolve_from_config(const config::Config& c) {
    return resolve_from_settings(c.llm_provider, c.llm_api_key, c.llm_model, c.llm_base_url, c.llm_reasoning_effort);
}

UniversalProvider::UniversalProvider(config::SharedConfigPtr config)
    : config_(std::move(config)), client_(client_options()) {}

LlmResult<std::string> UniversalProvider::complete(std::string_view prompt) {
    return complete_with(client_, resolve_provider(*config_), prompt);
}

LlmResult<nlohmann::json> UniversalProvider::complete_json(std::string_view prompt) {
    return complete_json_with(client_, from_config_only(*config_), prompt);
}

LlmResult<std::vector<float>> UniversalProvider::embed(std::string_view text) {
    return embed_with(client_, from_config_only(*config_), text);
}

LlmResult<void> UniversalProvider::complete_stream(std::string_view prompt, Sender<std::string> pieces) {
    return complete_stream_with(client_, resolve_provider(*config_), prompt, std::move(pieces));
}

}  // namespace tarvenix::models
