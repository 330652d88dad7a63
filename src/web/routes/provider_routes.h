// The LLM provider routes: the provider list (keys masked), saving a provider with its key
// moved into the vault, deleting one, and the model names a provider's API offers.
#pragma once

#include <chrono>

#include "web/router.h"

namespace tarvenix::web {

// How long the model-list request to a provider may take, whole.
inline constexpr std::chrono::seconds kModelListTimeout{15};

// GET /api/llm_providers: every row, "api_key" always the mask.
Response list_llm_providers_handler(const AppState& state, RouteInput& input);

// POST /api/llm_providers: the key into the vault ("llm_provider_{lower name}_key"; the mask
// keeps the stored one), then the row.
Response save_llm_provider_handler(const AppState& state, RouteInput& input);

// DELETE /api/llm_providers/:name: the row, then its key, so that a failure never leaves a
// provider whose key is gone while its row stays, nor a key that is not reported.
Response delete_llm_provider_handler(const AppState& state, RouteInput& input);

// POST /api/models: GET {base}/models of the address sent, answering the sorted, distinct
// "data[].id" texts (at most 100), or [] on any failure. A masked key stands for the stored
// key of provider_name only when the address sent is that provider's own base_url.
Response list_models_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
