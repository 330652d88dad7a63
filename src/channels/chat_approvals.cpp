#include "channels/chat_approvals.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/redaction.h"
#include "channels/senders.h"
#include "common/channel.h"
#include "common/log.h"
#include "common/secret_mask.h"
#include "common/unicode.h"
#include "json/writer.h"
#include "net/http_client.h"

namespace tarvenix::channels {
namespace {

using approval::ApprovalReply;

constexpr std::string_view kTelegramReplyLine = "Reply /approve, /reject, or /approve_always";
constexpr std::string_view kWhatsAppReplyLine = "Reply APPROVE, REJECT, or APPROVE ALWAYS";

std::shared_ptr<const net::HttpClient> chat_client() {
    // A chat API that never answers must not hold the turn's thread forever.
    return std::make_shared<const net::HttpClient>(
        net::ClientOptions{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(30)});
}

std::string joined(std::span<const std::string> names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// `text` with every occurrence of `secret` masked; error texts promise no token, this makes sure.
std::string without(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), SECRET_MASK);
    return text;
}

// WhatsApp questions wait per conversation: the receiving number and the user's number.
std::string whatsapp_pending_key(std::string_view phone_number_id, std::string_view sender) {
    return fmt::format("{}\x1f{}", phone_number_id, sender);
}

// Telegram questions wait per bot and chat: a private chat has the user's id with every bot,
// so an answer written to one bot must not decide what another one asked.
std::string telegram_pending_key(std::string_view bot_token, std::int64_t chat_id) {
    return fmt::format("{}_{}", bot_id(bot_token), chat_id);
}

// Where one request waits, and how its question reaches the chat.
struct Ask {
    web::ChatApprovals& pending;
    web::ApprovedChats& always;
    std::string key;         // in `pending`
    std::string always_key;  // in `always`
    std::function<Status(const std::string&)> send;
    std::string_view where;  // for the log: "Telegram chat -42"
};

bool approved_always(web::ApprovedChats& always, const std::string& key) {
    std::lock_guard lock(always.mutex);
    return always.keys.contains(key);
}

bool ask(const Ask& a, const std::string& prompt) {
    if (approved_always(a.always, a.always_key)) return true;

    auto [reply_tx, reply_rx] = oneshot<ApprovalReply>();
    std::optional<OneShotReceiver<ApprovalReply>> reply(std::move(reply_rx));
    {
        // Registered before the question goes out, so an answer that comes back at once finds
        // it. An older request of the chat loses its sender here and ends refused.
        std::lock_guard lock(a.pending.mutex);
        a.pending.pending.insert_or_assign(a.key, std::move(reply_tx));
    }

    auto withdraw = [&] {
        reply.reset();  // our entry, if still there, now shows a closed receiver
        std::lock_guard lock(a.pending.mutex);
        if (auto it = a.pending.pending.find(a.key); it != a.pending.pending.end() && it->second.is_closed()) {
            a.pending.pending.erase(it);
        }
    };
    if (auto sent = a.send(prompt); !sent) {
        // Nobody saw the question, so nobody can answer it: refuse rather than wait forever.
        log::get("tarvenix::channels")
            ->warn("Could not send the approval question to {}; the plan is refused: {}", a.where,
                   sent.error().message());
        withdraw();
        return false;
    }

    RecvStatus status{};
    auto decision = reply->recv_for(a.pending.answer_wait, &status);
    if (status == RecvStatus::Timeout) {
        // The chat has been told its run timed out: a later answer must not run it unseen.
        log::get("tarvenix::channels")
            ->warn("No answer came to the approval question in {}; the plan is refused", a.where);
        withdraw();
        return false;
    }
    if (!decision || *decision == ApprovalReply::Deny) return false;
    if (*decision == ApprovalReply::ApproveAlways) {
        std::lock_guard lock(a.always.mutex);
        a.always.keys.insert(a.always_key);
    }
    return true;
}

// A command as a group sends it, "/reject@some_bot now", without the bot's name: a name that
// holds an approval word must not turn a refusal into an approval.
std::string without_bot_name(std::string_view text) {
    std::string_view reply = unicode::trim(text);
    if (!reply.starts_with('/')) return std::string(reply);
    size_t word_end = std::min(reply.find_first_of(" \t\r\n"), reply.size());
    size_t at = reply.find('@');
    if (at >= word_end) return std::string(reply);
    return std::string(reply.substr(0, at)) + std::string(reply.substr(word_end));
}

// The words of a lower-cased reply: runs of ASCII letters, digits, "_" and apostrophes, the
// typographic one (U+2019) read as "'". So "/approve@bot" is "approve" and "bot", and "don't"
// stays one word.
std::vector<std::string> reply_words(std::string_view reply) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i <= reply.size(); ++i) {
        if (reply.substr(i).starts_with("\u2019")) {
            word += '\'';
            i += 2;
            continue;
        }
        unsigned char c = i < reply.size() ? static_cast<unsigned char>(reply[i]) : ' ';
        if (c < 0x80 && (std::isalnum(c) || c == '_' || c == '\'')) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    return words;
}

// A word that says no: a plan must never run on "don't approve" or "I do not accept".
bool refuses(std::string_view word) {
    for (std::string_view no : {"no", "not", "never", "dont"}) {
        if (word == no) return true;
    }
    if (word.ends_with("n't")) return true;
    for (std::string_view stem : {"disapprov", "reject", "deny", "deni", "cancel", "stop"}) {
        if (word.starts_with(stem)) return true;
    }
    return false;
}

// Hands the decision to the question pending under `key`; false when none waits there.
bool deliver(web::ChatApprovals& pending, const std::string& key, ApprovalReply reply) {
    std::lock_guard lock(pending.mutex);
    auto it = pending.pending.find(key);
    if (it == pending.pending.end()) return false;
    auto sender = std::move(it->second);
    pending.pending.erase(it);
    return sender.send(reply);
}

class TelegramApprovalProvider final : public approval::ApprovalProvider {
public:
    TelegramApprovalProvider(web::TelegramApprovalTarget target, std::shared_ptr<web::ChatApprovals> pending,
                             std::shared_ptr<web::ApprovedChats> always)
        : target_(std::move(target)),
          key_(telegram_pending_key(target_.bot_token, target_.chat_id)),
          where_("Telegram chat " + std::to_string(target_.chat_id)),
          pending_(std::move(pending)),
          always_(std::move(always)),
          client_(chat_client()) {}

    bool request_tool_approval(std::string_view agent, std::string_view tool, const nlohmann::json& input,
                               std::string_view) override {
        return ask(request(),
                   fmt::format("🤖 Agent '{}' wants to execute tool '{}' with input:\n```json\n{}\n```\n{}", agent,
                               tool, shown_input(input, json::Writer::Style::Pretty), kTelegramReplyLine));
    }

    bool request_plan_approval(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                               std::string_view) override {
        return ask(request(), fmt::format("🤖 Agent '{}' wants to run plan using tools: {}\n\n{}\n\n{}", agent,
                                          joined(tools), plan, kTelegramReplyLine));
    }

    static std::string shown_input(const nlohmann::json& input, json::Writer::Style style) {
        // The plan reaches us masked already; a tool input is masked here the same way.
        return json::dump(agent::mask_secret_inputs(input), style);
    }

private:
    Ask request() const {
        return Ask{*pending_,
                   *always_,
                   key_,
                   "telegram_" + key_,
                   [this](const std::string& prompt) -> Status {
                       auto sent = telegram_send_message(*client_, target_.bot_token, target_.chat_id, prompt);
                       if (!sent) return fail(redact_bot_tokens(without(sent.error().message(), target_.bot_token)));
                       return {};
                   },
                   where_};
    }

    const web::TelegramApprovalTarget target_;
    const std::string key_;  // the bot's id and the chat id
    const std::string where_;
    const std::shared_ptr<web::ChatApprovals> pending_;
    const std::shared_ptr<web::ApprovedChats> always_;
    const std::shared_ptr<const net::HttpClient> client_;
};

class WhatsAppApprovalProvider final : public approval::ApprovalProvider {
public:
    WhatsAppApprovalProvider(web::WhatsAppApprovalTarget target, std::shared_ptr<web::ChatApprovals> pending,
                             std::shared_ptr<web::ApprovedChats> always)
        : target_(std::move(target)),
          key_(whatsapp_pending_key(target_.phone_number_id, target_.recipient)),
          where_("WhatsApp number " + target_.recipient),
          pending_(std::move(pending)),
          always_(std::move(always)),
          client_(chat_client()) {}

    bool request_tool_approval(std::string_view agent, std::string_view tool, const nlohmann::json& input,
                               std::string_view) override {
        return ask(request(), fmt::format("Agent '{}' wants to execute tool '{}' with input: {}\n\n{}", agent, tool,
                                          TelegramApprovalProvider::shown_input(input, json::Writer::Style::Compact),
                                          kWhatsAppReplyLine));
    }

    bool request_plan_approval(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                               std::string_view) override {
        return ask(request(), fmt::format("Agent '{}' wants to run plan using tools: {}\n\n{}\n\n{}", agent,
                                          joined(tools), plan, kWhatsAppReplyLine));
    }

private:
    Ask request() const {
        return Ask{*pending_,
                   *always_,
                   key_,
                   "whatsapp_" + target_.recipient,
                   [this](const std::string& prompt) -> Status {
                       auto sent = whatsapp_send_message(*client_, target_.access_token, target_.phone_number_id,
                                                         target_.recipient, prompt);
                       if (!sent) return fail(without(sent.error().message(), target_.access_token));
                       return {};
                   },
                   where_};
    }

    const web::WhatsAppApprovalTarget target_;
    const std::string key_;
    const std::string where_;
    const std::shared_ptr<web::ChatApprovals> pending_;
    const std::shared_ptr<web::ApprovedChats> always_;
    const std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace

std::shared_ptr<approval::ApprovalProvider> make_chat_approval(const web::AppState& state,
                                                               const web::ChatApprovalTarget& target) {
    if (!state.always_approved_chats) return nullptr;
    if (const auto* telegram = std::get_if<web::TelegramApprovalTarget>(&target)) {
        if (!state.telegram_approvals) return nullptr;
        return std::make_shared<TelegramApprovalProvider>(*telegram, state.telegram_approvals,
                                                          state.always_approved_chats);
    }
    if (const auto* whatsapp = std::get_if<web::WhatsAppApprovalTarget>(&target)) {
        if (!state.whatsapp_approvals) return nullptr;
        return std::make_shared<WhatsAppApprovalProvider>(*whatsapp, state.whatsapp_approvals,
                                                          state.always_approved_chats);
    }
    return nullptr;
}

ApprovalReply parse_approval_reply(std::string_view text) {
    std::string reply = unicode::to_lower(unicode::trim(text));
    const auto words = reply_words(reply);
    if (std::ranges::any_of(words, refuses)) return ApprovalReply::Deny;
    auto holds = [&](std::string_view part) { return reply.find(part) != std::string::npos; };
    if (holds("approve always") || holds("approve_always")) return ApprovalReply::ApproveAlways;
    auto approves = [](std::string_view w) { return w.starts_with("approve") || w.starts_with("accept"); };
    if (std::ranges::any_of(words, approves) || reply == "yes" || reply == "ok") return ApprovalReply::Approve;
    return ApprovalReply::Deny;
}

bool answer_telegram_approval(const web::AppState& state, std::string_view bot_token, std::int64_t chat_id,
                              std::string_view sender_id, std::string_view text) {
    if (!state.telegram_approvals || sender_id.empty()) return false;
    return deliver(*state.telegram_approvals, telegram_pending_key(bot_token, chat_id),
                   parse_approval_reply(without_bot_name(text)));
}

bool answer_whatsapp_approval(const web::AppState& state, std::string_view phone_number_id, std::string_view sender,
                              std::string_view text) {
    if (!state.whatsapp_approvals || sender.empty()) return false;
    return deliver(*state.whatsapp_approvals, whatsapp_pending_key(phone_number_id, sender),
                   parse_approval_reply(text));
}

}  // namespace tarvenix::channels
