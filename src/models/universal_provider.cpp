/*
 * Carries each model call from the shared Config to the completion, stream or embedding function
 * that performs it. A call copies the settings, settles on one provider and passes it on with the
 * text and the client. complete and complete_stream may end up with a stored record, while
 * complete_json and embed stay with the Config even when records are there, so one object can talk
 * to two different services.
 */
#include "models/universal_provider.h"

#include <nlohmann/json.hpp>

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
std::string stored_key(const ProviderRecords& records, const ProviderRecord& record) {
    // Two layers are tested in order: first that the read succeeded, then that a key exists.
    // Dereferencing a failed read would be undefined.
    auto key = records.key(record.name);
    return key && *key ? **key : "";
}

// The provider settings of the Config, copied under its read lock and nothing more: the
// stored records and their keys are read after the lock is released.
struct ProviderSettings {
    std::string provider;
    std::string api_key;
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> reasoning_effort;
};

ProviderSettings copy_settings(const config::SharedConfig& config) {
    // The lambda builds a full copy, so nothing refers into the Config once the lock is gone.
    return config.read([](const config::Config& c) {
        return ProviderSettings{c.llm_provider, c.llm_api_key, c.llm_model, c.llm_base_url, c.llm_reasoning_effort};
    });
}

ResolvedProvider from_settings(ProviderSettings s) {
    // The provider name and base address are passed as views of `s`, so they are not moved; `s`
    // outlives the call.
    return resolve_from_settings(s.provider, std::move(s.api_key), std::move(s.model), s.base_url,
                                 std::move(s.reasoning_effort));
}

ResolvedProvider from_config_only(const config::SharedConfig& config) { return from_settings(copy_settings(config)); }

}  // namespace

std::optional<ProviderRecord> ProviderRecords::chosen(std::string_view name) const {
    if (!name.empty()) {
        // A failed read and an unknown name both fall through to the default record. `this->` is
        // needed because the new variable hides the method of the same name.
        if (auto named = this->named(name); named && *named) return **named;
    }
    if (auto fallback = default_record(); fallback && *fallback) return **fallback;
    return std::nullopt;
}

ResolvedProvider resolve_provider(const config::SharedConfig& config, const ProviderRecords* records) {
    auto settings = copy_settings(config);
    if (!records) return from_settings(std::move(settings));
    if (auto record = records->chosen(settings.provider)) {
        // The key is looked up by the record's own name, not the configured one, so a default
        // record that stepped in brings its own key. Argument order is unspecified, so `name`,
        // which stored_key reads, must not be moved here.
        return resolve_from_record(record->driver, std::move(record->base_url), std::move(record->model),
                                   record->thinking, stored_key(*records, *record));
    }
    return from_settings(std::move(settings));
}

std::string resolved_model(const config::Config& config, const ProviderRecords* records) {
    if (records) {
        // A record with an empty model yields the empty text, not the Config's model, which
        // matches resolve_provider.
        if (auto record = records->chosen(config.llm_provider)) return std::move(record->model);
    }
    return config.llm_model;
}

const net::HttpClient& model_client() {
    // Never destroyed: threads may still send while the process exits.
    static const auto* client = new net::HttpClient(client_options());
    return *client;
}

// The client is held by reference and must outlive this object; `config` is dereferenced on every
// call and must not be null.
UniversalProvider::UniversalProvider(config::SharedConfigPtr config, std::shared_ptr<const ProviderRecords> records,
                                     const net::HttpClient& client)
    : config_(std::move(config)), records_(std::move(records)), client_(client) {}

LlmResult<std::string> UniversalProvider::complete(std::string_view prompt) {
    return complete_with(client_, resolve_provider(*config_, records_.get()), prompt);
}

LlmResult<nlohmann::json> UniversalProvider::complete_json(std::string_view prompt) {
    return complete_json_with(client_, from_config_only(*config_), prompt);
}

LlmResult<std::vector<float>> UniversalProvider::embed(std::string_view text) {
    return embed_with(client_, from_config_only(*config_), text);
}

LlmResult<void> UniversalProvider::complete_stream(std::string_view prompt, Sender<std::string> pieces) {
    return complete_stream_with(client_, resolve_provider(*config_, records_.get()), prompt, std::move(pieces));
}

}  // namespace tarvenix::models
