/*
 * Keeps a channel's secrets in the vault and the rest in its database row, and answers the
 * WhatsApp subscription check from those rows. A save settles the agent and the verify token
 * first, then writes token, app secret, row and agent configuration in that order. A save that
 * gets the list's mask back reads it as "unchanged"; masked_config and split_config are the two
 * halves of that round trip and must agree on the keys. Deleting goes through the same places,
 * with the row last.
 */
#include "web/routes/channel_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/log.h"
#include "common/secret_mask.h"
#include "common/unicode.h"
#include "config/agent_name.h"
#include "config/config.h"
#include "config/paths.h"
#include "crypto/same_secret.h"
#include "crypto/vault.h"
#include "db/channels.h"
#include "db/credentials.h"
#include "json/record.h"
#include "json/writer.h"
#include "web/responses.h"
#include "web/secret_masking.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kVerifyToken = "verify_token";
constexpr std::string_view kAppSecret = "app_secret";
constexpr std::string_view kWhatsApp = "whatsapp";

// Gives none both for text that does not parse and for JSON of another kind, such as "[1]";
// callers then pass the text on untouched or skip the row.
std::optional<Json> config_object(std::string_view text) {
    auto value = json::parse<Json>(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// config_json as the list shows it; the stored text byte for byte when nothing is hidden.
std::string masked_config(std::string_view channel_type, std::string config_text) {
    auto object = config_object(config_text);
    if (!object) return config_text;
    // A WhatsApp channel counts as hiding something even when neither key is there, because a save
    // moves its app secret to the vault. A config of {} is then listed with "app_secret" set to
    // the mask, which a later save drops again.
    bool hides = object->contains(kVerifyToken) || object->contains(kAppSecret) || channel_type == kWhatsApp;
    if (!hides) return config_text;
    std::string mask(SECRET_MASK);
    // The test comes first because operator[] on a JSON object adds a missing key, and the list
    // would then show a verify token the channel does not have.
    if (object->contains(kVerifyToken)) (*object)[kVerifyToken] = mask;
    if (object->contains(kAppSecret) || channel_type == kWhatsApp) (*object)[kAppSecret] = mask;
    return json::dump(*object);
}

// What the save takes out of config_json: the row's text and a new app secret, if one came.
struct SplitConfig {
    // Starts as the request's own text and is written anew only when a key was removed or
    // replaced, so other configs keep their spacing and key order.
    std::string row_text;
    std::optional<std::string> app_secret;
};

// The app secret leaves config_json for the vault; a masked verify token becomes the stored
// one. The error answer when the mask stands for nothing stored.
std::expected<SplitConfig, Response> split_config(const SaveChannelRequest& request) {
    SplitConfig out{request.config_json, std::nullopt};
    auto object = config_object(request.config_json);
    if (!object) return out;
    bool changed = false;
    // Whatever its value, the key is taken out of the object; only a string other than the mask
    // becomes a new secret. The mask, or a number, is dropped and the vault is left alone. The
    // value is copied out before erase, which invalidates the iterator.
    if (auto secret = object->find(kAppSecret); secret != object->end()) {
        if (secret->is_string() && secret->get<std::string>() != SECRET_MASK) {
            out.app_secret = secret->get<std::string>();
        }
        object->erase(secret);
        changed = true;
    }
    if (text_member(*object, kVerifyToken) == SECRET_MASK) {
        auto stored = db::get_channel(request.id);
        if (!stored) return std::unexpected(error_answer("Failed to save channel: " + stored.error().message()));
        std::optional<std::string> kept;
        if (*stored) {
            auto stored_object = config_object((*stored)->config_json);
            if (stored_object) kept = text_member(*stored_object, kVerifyToken);
        }
        // A stored token equal to the mask is refused too: keeping it would save the placeholder
        // as if it were the token.
        if (!kept || *kept == SECRET_MASK) {
            return std::unexpected(error_answer("Cannot save masked value for new channel verify token"));
        }
        (*object)[kVerifyToken] = *kept;
        changed = true;
    }
    if (changed) out.row_text = json::dump(*object);
    return out;
}

Result<db::Credential> app_secret_credential(std::string_view channel_id, std::string_view channel_name,
                                             std::string_view secret) {
    // Named after the id, which is unique, so two channels of one display name keep their own.
    std::string name = fmt::format("Channel App Secret: {}", channel_id);
    // The value is enciphered under the credential's name, so the very same string has to be
    // stored as .name; it is moved into the record only after this call has used it.
    auto value = crypto::encrypt_secret(config::master_key_path(), secret, name);
    if (!value) return fail(value.error());
    auto now = unix_seconds();
    return db::Credential{
        .id = channel_app_secret_id(channel_id),
        .name = std::move(name),
        .value_encrypted = std::move(*value),
        .description = fmt::format("App Secret for Channel {}", channel_name),
        .permitted_agents = R"(["*"])",
        .created_by = "User",
        .created_at = now,
        .last_modified_by = "User",
        .last_modified_at = unix_seconds(),
    };
}

// Loads the agent's configuration, changes the one member and saves it back; none clears the
// assignment. A failed save is logged and not reported to the caller, so the route's answer does
// not depend on it.
void set_assigned_channel(std::string_view agent, std::optional<std::string> channel_id) {
    auto config = config::load_agent_config(agent);
    config.assigned_channel = std::move(channel_id);
    if (auto saved = config::save_agent_config(agent, config); !saved) {
        log::get("tarvenix::web")->warn("Saving the channel of agent '{}' failed: {}", agent, saved.error().message());
    }
}

}  // namespace

std::string channel_app_secret_id(std::string_view channel_id) {
    return fmt::format("channel_{}_app_secret", unicode::to_lower(channel_id));
}

Response list_channels_handler(const AppState&, RouteInput&) {
    auto rows = db::list_channels();
    if (!rows) return error_answer("Failed to list channels: " + rows.error().message());
    auto items = mask_channels(std::move(*rows));
    for (auto& item : items) item.config_json = masked_config(item.channel_type, std::move(item.config_json));
    return Response::from(write_json_answer(items));
}

Response save_channel_handler(const AppState&, RouteInput& input) {
    const auto& request = std::get<SaveChannelRequest>(input.body);

    std::optional<std::string> agent;
    if (request.assigned_agent && !unicode::trim(*request.assigned_agent).empty()) {
        auto name = config::validate_agent_name(*request.assigned_agent);
        if (!name) return error_answer(name.error().message());
        agent = std::move(*name);
    }
    if (agent) {
        // Not saved blind: a save that replaced rows would drop another channel of this agent.
        auto rows = db::list_channels();
        if (!rows) return error_answer("Failed to list channels: " + rows.error().message());
        for (const auto& row : *rows) {
            // The channel's own row is passed over, so saving it again with the agent it already
            // has succeeds.
            if (row.assigned_agent == *agent && row.id != request.id) {
                return error_answer(fmt::format("Agent '{}' is already assigned to another channel.", *agent));
            }
        }
    }

    // Settled before the first vault write, so a mask that stands for nothing stored ends the save
    // with the vault unchanged.
    auto split = split_config(request);
    if (!split) return std::move(split.error());

    std::string token_id = db::channel_token_id(request.id);
    // Three cases: the mask requires a stored token and leaves it alone, another value is
    // enciphered and saved, and a request without api_token touches no token at all.
    if (request.api_token == SECRET_MASK) {
        auto stored = db::list_credentials();
        if (!stored) return error_answer("Database error listing credentials: " + stored.error().message());
        bool found = false;
        for (const auto& c : *stored) found = found || c.id == token_id;
        if (!found) return error_answer("Cannot save masked value for new channel token");
    } else if (request.api_token) {
        auto credential = db::channel_token_credential(request.id, request.name, *request.api_token);
        if (!credential) return error_answer("Failed to save channel credentials: " + credential.error().message());
        // Credential names are unique, and the save replaces a row of the same name: a token
        // named after another channel's display name would silently take the place of that
        // channel's token.
        auto stored = db::get_credential_by_name(credential->name);
        if (!stored) return error_answer("Failed to save channel credentials: " + stored.error().message());
        if (*stored && (*stored)->id != token_id) {
            return error_answer(
                fmt::format("Failed to save channel credentials: the name '{}' is taken by another "
                            "credential; give this channel another name.",
                            credential->name));
        }
        if (auto saved = db::save_credential(*credential); !saved) {
            return error_answer("Failed to save channel credentials: " + saved.error().message());
        }
    }
    if (split->app_secret) {
        auto credential = app_secret_credential(request.id, request.name, *split->app_secret);
        if (!credential) return error_answer("Failed to save channel credentials: " + credential.error().message());
        if (auto saved = db::save_credential(*credential); !saved) {
            return error_answer("Failed to save channel credentials: " + saved.error().message());
        }
    }

    db::ChannelRecord row{
        .id = request.id,
        .name = request.name,
        .channel_type = request.channel_type,
        .config_json = std::move(split->row_text),
        .assigned_agent = agent,
        .last_updated = unix_seconds(),
    };
    if (auto saved = db::save_channel(row); !saved) {
        return error_answer("Failed to save channel: " + saved.error().message());
    }
    if (agent) set_assigned_channel(*agent, request.id);
    return ok_answer();
}

Response delete_channel_handler(const AppState&, RouteInput& input) {
    std::string id(input.param("id"));
    // A secret that cannot be deleted is logged and the deletion goes on; only a failure on the
    // row itself turns the answer into an error.
    for (const std::string& credential : {db::channel_token_id(id), channel_app_secret_id(id)}) {
        if (auto deleted = db::delete_credential(credential); !deleted) {
            log::get("tarvenix::web")
                ->warn("Deleting a secret of channel '{}' failed: {}", id, deleted.error().message());
        }
    }
    // Must come before delete_channel, since the row is where the agent's name is read from.
    if (auto row = db::get_channel(id); row && *row && (*row)->assigned_agent) {
        set_assigned_channel(*(*row)->assigned_agent, std::nullopt);
    }
    if (auto deleted = db::delete_channel(id); !deleted) {
        return error_answer("Failed to delete channel: " + deleted.error().message());
    }
    return ok_answer();
}

Response whatsapp_verify_handler(const AppState& state, RouteInput& input) {
    const auto& query = std::get<WhatsAppVerifyQuery>(input.query);
    std::vector<std::string> tokens;
    // A failed read leaves `tokens` empty, so no token matches and the check is refused.
    if (auto rows = db::list_channels()) {
        for (const auto& row : *rows) {
            if (row.channel_type != kWhatsApp) continue;
            auto object = config_object(row.config_json);
            if (!object) continue;
            auto token = text_member(*object, kVerifyToken);
            // The mask is what every list shows, so it can never be a verify token.
            if (!token || token->empty() || *token == SECRET_MASK) continue;
            tokens.push_back(std::move(*token));
        }
    }
    // The comparison alone runs under the counter's lock; the database was read before it.
    auto verified = [&] {
        bool matched = false;
        // same_secret stands left of || so that it runs for each token even after a match;
        // swapped, the comparing would stop at the first hit and the time taken would depend on
        // which token matched.
        for (const auto& token : tokens) matched = crypto::same_secret(query.verify_token, token) || matched;
        return query.mode == "subscribe" && matched;
    };
    // Without a guess counter the check runs directly and no waiting time applies. With one,
    // `wait` is looked at before `right`.
    auto verdict = state.verify_guesses ? state.verify_guesses->guess(input.request.peer, verified)
                                        : GuessCounter::Verdict{.right = verified()};
    if (verdict.wait) return too_many_guesses(*verdict.wait, "Too many failed verifications. Try again later.");
    if (verdict.right) return Response::text(200, query.challenge);
    return Response::text(403, "Verification failed");
}

}  // namespace tarvenix::web
