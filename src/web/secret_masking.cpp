/*
 * Replaces secrets with a fixed mask on the way out and puts the stored ones back on the way in.
 * mask_config and keep_masked_secrets are a pair: a secret masked by the first must be restored by
 * the second, or saving an unchanged page would store the mask itself. The list functions turn
 * database rows into the request types used for saving.
 */
#include "web/secret_masking.h"

#include <string>
#include <utility>

#include "common/secret_mask.h"

namespace tarvenix::web {

config::Config mask_config(config::Config config) {
    if (!config.llm_api_key.empty()) config.llm_api_key = std::string(SECRET_MASK);
    if (!config.search_api_key.empty()) config.search_api_key = std::string(SECRET_MASK);
    // An absent or empty password is left as it is, so the page can tell that none is set.
    if (config.web_password && !config.web_password->empty()) config.web_password = std::string(SECRET_MASK);
    return config;
}

// With "abc" stored, the mask becomes "abc" again, "new" stays "new" and "" clears the secret.
void keep_masked_secrets(config::Config& incoming, const config::Config& stored) {
    if (incoming.llm_api_key == SECRET_MASK) incoming.llm_api_key = stored.llm_api_key;
    if (incoming.search_api_key == SECRET_MASK) incoming.search_api_key = stored.search_api_key;
    // An absent password never equals the mask, so it stays absent and is not filled from the
    // stored one.
    if (incoming.web_password == SECRET_MASK) incoming.web_password = stored.web_password;
}

std::vector<SaveLlmProviderRequest> mask_llm_providers(std::vector<db::LlmProviderRecord> rows) {
    std::vector<SaveLlmProviderRequest> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        // The rows are taken by value, so their strings can be moved out instead of copied.
        out.push_back(SaveLlmProviderRequest{
            .name = std::move(row.name),
            .driver = std::move(row.driver),
            .base_url = std::move(row.base_url),
            .model = std::move(row.model),
            .temperature = row.temperature,
            .thinking = row.thinking,
            .max_tokens = row.max_tokens,
            .api_key = std::string(SECRET_MASK),
            .is_default = row.is_default,
        });
    }
    return out;
}

std::vector<SaveChannelRequest> mask_channels(std::vector<db::ChannelRecord> rows) {
    std::vector<SaveChannelRequest> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        out.push_back(SaveChannelRequest{
            .id = std::move(row.id),
            .name = std::move(row.name),
            .channel_type = std::move(row.channel_type),
            .config_json = std::move(row.config_json),
            .assigned_agent = std::move(row.assigned_agent),
            .api_token = std::string(SECRET_MASK),
        });
    }
    return out;
}

}  // namespace tarvenix::web
