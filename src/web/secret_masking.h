// Secrets never leave the API: the configuration, provider and channel lists show
// SECRET_MASK in their place, and a save that sends the mask back keeps what was stored.
#pragma once

#include <vector>

#include "config/config.h"
#include "db/channels.h"
#include "db/llm_providers.h"
#include "web/requests.h"

namespace tarvenix::web {

// The configuration as an answer shows it: llm_api_key, search_api_key and web_password
// replaced by the mask when they hold anything.
config::Config mask_config(config::Config config);

// Each secret of `incoming` that is exactly the mask takes the value of `stored` (an absent
// web_password stays absent); any other value, an empty one included, is kept as sent.
void keep_masked_secrets(config::Config& incoming, const config::Config& stored);

// One list item per row, in order, with the mask as the key or token whether or not the
// vault holds one: the vault is not read.
std::vector<SaveLlmProviderRequest> mask_llm_providers(std::vector<db::LlmProviderRecord> rows);
std::vector<SaveChannelRequest> mask_channels(std::vector<db::ChannelRecord> rows);

}  // namespace tarvenix::web
