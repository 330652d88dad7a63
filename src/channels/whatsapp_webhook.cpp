/*
 * Turns one signed webhook POST into at most one approval answer or one agent run per text
 * message. The signature header is parsed first, then the body is read, and the stored app secrets
 * are tried on the raw bytes. JSON is parsed only after a secret matches. The matching channels
 * travel with each message into the handling step, where the receiving number, the handled-message
 * note, the sender lists and a pending approval are checked in that order. Rows and credentials
 * are passed along as pointers into lists that the request function holds until it returns.
 */
#include "channels/whatsapp_webhook.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/allowed_senders.h"
#include "channels/channel_runs.h"
#include "channels/chat_approvals.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "db/channels.h"
#include "db/credentials.h"
#include "db/user_profile.h"
#include "net/http_client.h"
#include "web/body.h"
#include "web/routes/channel_routes.h"

namespace tarvenix::channels {
namespace {

using Json = nlohmann::json;
using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

constexpr std::string_view kSignatureHeader = "X-Hub-Signature-256";
constexpr std::string_view kSignaturePrefix = "sha256=";

auto channel_log() { return log::get("tarvenix::channels"); }

// One reply serves a missing header, a wrong signature and a failed database read alike, so the
// caller cannot tell them apart; the log can.
web::Response refused() { return web::Response::text(401, "Invalid signature"); }

// The MAC the header carries: "sha256=" and 64 hex digits.
std::optional<Mac> given_mac(std::optional<std::string_view> header) {
    if (!header || !header->starts_with(kSignaturePrefix)) return std::nullopt;
    std::string_view hex = header->substr(kSignaturePrefix.size());
    Mac mac{};
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, sodium_hex2bin stops at the first non-hex character without
    // failing, so the length and the end must be checked too: 62 good digits followed by "zz"
    // would yield 31 bytes and a success code.
    if (hex.size() != mac.size() * 2 ||
        sodium_hex2bin(mac.data(), mac.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
        length != mac.size() || end != hex.data() + hex.size()) {
        return std::nullopt;
    }
    return mac;
}

// Computes HMAC-SHA256 over the exact bytes received; re-serialised JSON would give another MAC.
bool signs(std::string_view secret, std::string_view body, const Mac& given) {
    crypto_auth_hmacsha256_state state;
    Mac mac{};
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state is derived from the secret, so it is wiped before the stack frame is reused.
    sodium_memzero(&state, sizeof state);
    // Compares in constant time, so the duration does not show how many leading bytes match.
    return crypto_verify_32(mac.data(), given.data()) == 0;
}

// The deciphered secret of credential `id`; empty when there is none or it cannot be read.
std::string revealed(const std::unordered_map<std::string, const db::Credential*>& by_id, const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return {};
    auto value = db::reveal(*it->second);
    return value ? std::move(*value) : std::string();
}

// Absent keys, values of another type and non-objects all give nullopt, never an exception; a
// number such as 123 is not converted to text.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer leads into `object` and is valid only while that document lives unchanged.
const Json* array_at(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

// A WhatsApp channel whose app secret signed the body, with what its messages need.
struct Signer {
    // Borrowed from the list given to signers(), which must outlive this.
    const db::ChannelRecord* row;
    std::optional<std::string> phone_number_id;  // of its config_json
};

// The signing channels, in list order; none when the rows or secrets cannot be read.
std::vector<Signer> signers(const std::vector<db::ChannelRecord>& rows,
                            const std::unordered_map<std::string, const db::Credential*>& credentials,
                            std::string_view body, const Mac& given) {
    std::vector<Signer> out;
    // Tells a setup without any readable secret, which earns a warning, from an ordinary wrong
    // signature.
    bool any_secret = false;
    for (const auto& row : rows) {
        if (row.channel_type != "whatsapp") continue;
        std::string secret = revealed(credentials, web::channel_app_secret_id(row.id));
        if (secret.empty()) continue;
        any_secret = true;
        bool ok = signs(secret, body, given);
        // Wiped before the result is looked at, so a mismatch leaves no copy in this buffer
        // either.
        sodium_memzero(secret.data(), secret.size());
        if (!ok) continue;
        // Parsing without exceptions: a broken config gives a discarded value, hence no number.
        // The channel still counts as a signer but owns no message.
        auto config = Json::parse(row.config_json, nullptr, false);
        out.push_back({&row, text_at(config, "phone_number_id")});
    }
    static std::atomic<bool> warned{false};
    // The exchange comes last, so the flag is used up only by a real warning, and of several
    // threads arriving together just one logs.
    if (!any_secret && !warned.exchange(true)) {
        channel_log()->warn(
            "WhatsApp webhook calls are refused: no WhatsApp channel has an app secret to check them with");
    }
    return out;
}

struct Message {
    std::string id;  // empty when the platform sent none
    std::string from;
    std::string text;
    std::string phone_number_id;
};

// Every text message of every change of every entry, in order.
std::vector<Message> text_messages(const Json& body) {
    std::vector<Message> out;
    const Json* entries = array_at(body, "entry");
    if (!entries) return out;
    for (const auto& entry : *entries) {
        const Json* changes = array_at(entry, "changes");
        if (!changes) continue;
        for (const auto& change : *changes) {
            if (!change.is_object() || !change.contains("value")) continue;
            const Json& value = change.at("value");
            // The receiving number belongs to the whole change; without it none of the change's
            // messages can be matched to a channel.
            auto number = value.is_object() && value.contains("metadata")
                              ? text_at(value.at("metadata"), "phone_number_id")
                              : std::nullopt;
            const Json* messages = array_at(value, "messages");
            if (!number || !messages) continue;
            for (const auto& message : *messages) {
                auto from = text_at(message, "from");
                auto text = message.is_object() && message.contains("text") ? text_at(message.at("text"), "body")
                                                                            : std::nullopt;
                // Messages without a text body, such as images, are skipped, and the rest of the
                // list is still read.
                if (!from || !text) continue;
                out.push_back({text_at(message, "id").value_or(""), std::move(*from), std::move(*text), *number});
            }
        }
    }
    return out;
}

void handle(const web::AppState& state, const Message& message, const std::vector<Signer>& signed_by,
            const std::unordered_map<std::string, const db::Credential*>& credentials,
            const StartWhatsAppRun& start_run) {
    // Only the channels that own the receiving number and signed the body speak for it.
    std::vector<const db::ChannelRecord*> owners;
    for (const auto& signer : signed_by) {
        // An absent number equals no string, so a channel without one configured never becomes an
        // owner.
        if (signer.phone_number_id == message.phone_number_id) owners.push_back(signer.row);
    }
    if (owners.empty()) return;
    // The platform delivers a notification again until it is acknowledged, also to the next
    // run of the program after a restart.
    if (!message.id.empty()) {
        // Noting and testing are one call: false means the id was noted before. The receiving
        // number is part of the key, so the same id under two numbers counts as two messages. The
        // note comes before the sender check, so a message refused there is not looked at again
        // when redelivered.
        auto first = db::note_handled_message(fmt::format("whatsapp {} {}", message.phone_number_id, message.id));
        if (!first) {
            // A failed note does not stop the message: it is handled at the risk of a second
            // answer rather than lost.
            channel_log()->warn("Could not note WhatsApp message {} as handled: {}", debug_text(message.id),
                                first.error().message());
        } else if (!*first) {
            return;
        }
    }

    bool listed = false;
    // One owner listing the sender is enough to go on to the approval step.
    for (const auto* row : owners) listed = listed || sender_allowed(row->config_json, message.from);
    if (!listed) {
        warn_unknown_sender(owners.front()->id, message.from);
        return;
    }
    // Comes before any run, so a reply to a pending question is not also given to an agent as a
    // new request.
    if (answer_whatsapp_approval(state, message.phone_number_id, message.from, message.text)) return;

    for (const auto* row : owners) {
        // The sender is checked again per channel, as another owner may have been the one that
        // listed them. If A has an agent but not the sender, and B has both, B answers.
        if (!row->assigned_agent || !sender_allowed(row->config_json, message.from)) continue;
        std::string token = revealed(credentials, db::channel_token_id(row->id));
        if (token.empty()) continue;
        start_run(state, WhatsAppRun{message.from, *row->assigned_agent, message.text, message.phone_number_id,
                                     std::move(token)});
        // The first channel with agent, listed sender and readable token wins; returning here
        // keeps two owners from both answering.
        return;
    }
}

void start_agent_run(const web::AppState& state, WhatsAppRun run) {
    auto client = std::make_shared<const net::HttpClient>(
        net::ClientOptions{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(60)});
    handle_whatsapp_message(state, std::move(client), std::move(run.sender), std::move(run.agent_name),
                            std::move(run.text), std::move(run.phone_number_id), std::move(run.access_token));
}

}  // namespace

web::Response whatsapp_webhook(const web::AppState& state, web::Request& request) {
    return whatsapp_webhook(state, request, start_agent_run);
}

web::Response whatsapp_webhook(const web::AppState& state, web::Request& request, const StartWhatsAppRun& start_run) {
    // sodium_init returns 1 when already initialised, so only a negative result is a failure and
    // calling it per request is fine.
    if (sodium_init() < 0) return refused();
    auto given = given_mac(request.header(kSignatureHeader));
    if (!given) return refused();

    std::string body;
    // Without a body reader the body stays empty and must still pass the signature check.
    if (request.body) {
        auto bytes = request.body(web::kMaxBodyBytes);
        if (!bytes) return web::Response::from(web::detail::refuse_body(bytes.error()));
        if (bytes->size() > web::kMaxBodyBytes) return web::Response::from(web::detail::refuse_too_long());
        body = std::move(*bytes);
    }

    // Nothing in the body is looked at before a channel's secret has signed it.
    auto rows = db::list_channels();
    auto stored = db::list_credentials();
    if (!rows || !stored) {
        channel_log()->warn("A WhatsApp webhook call could not be checked: {}",
                            (!rows ? rows.error() : stored.error()).message());
        return refused();
    }
    // Maps ids to entries of `stored`, which must stay alive and unchanged while the map is used.
    std::unordered_map<std::string, const db::Credential*> credentials;
    for (const auto& credential : *stored) credentials.emplace(credential.id, &credential);
    auto signed_by = signers(*rows, credentials, body, *given);
    if (signed_by.empty()) {
        channel_log()->debug("Refused a WhatsApp webhook call with a wrong signature");
        return refused();
    }

    auto value = web::extract_json_body<Json>(request.header("Content-Type"), std::string_view(body));
    if (!value) return web::Response::from(std::move(value.error()));
    for (const auto& message : text_messages(*value)) handle(state, message, signed_by, credentials, start_run);
    // Messages dropped along the way, for instance from unlisted senders, are acknowledged like
    // the others.
    return web::Response{};
}

}  // namespace tarvenix::channels
