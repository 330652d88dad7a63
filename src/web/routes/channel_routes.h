// The chat channel routes (list, save, delete) and the WhatsApp webhook's subscription check.
// A channel's token and a WhatsApp app secret live in the vault; its verify token stays in
// config_json. Lists show the mask in place of all three.
#pragma once

#include <string>
#include <string_view>

#include "web/router.h"

namespace tarvenix::web {

// "channel_{}_app_secret" with the channel's id in full Unicode lower case: the vault
// credential holding a WhatsApp channel's app secret.
std::string channel_app_secret_id(std::string_view channel_id);

// GET /api/channels: every row, "api_token" the mask, and in config_json the verify token
// (when present) and, for WhatsApp, "app_secret" shown as the mask.
Response list_channels_handler(const AppState& state, RouteInput& input);

// POST /api/channels: refuses an agent another channel holds (and saves nothing when that
// cannot be checked), stores the token and any "app_secret" of config_json in the vault, then
// the row without the app secret, then the agent's assigned_channel. The mask keeps what is
// stored, in api_token, verify_token and app_secret alike.
Response save_channel_handler(const AppState& state, RouteInput& input);

// DELETE /api/channels/:id: the token and app secret, the agent's assigned_channel, the row.
Response delete_channel_handler(const AppState& state, RouteInput& input);

// GET /api/webhook/whatsapp: 200 with hub.challenge when the mode is "subscribe" and the
// token is the verify token of a WhatsApp channel (compared in constant time), else 403.
Response whatsapp_verify_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
