// Plan and tool approvals asked in the chat a run belongs to: the question goes to the
// Telegram chat or WhatsApp number, and the next text from that chat decides it.
// Pending questions live in AppState's telegram_approvals / whatsapp_approvals; an
// approve-always answer adds the chat to always_approved_chats for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "approval/provider.h"
#include "web/app_state.h"

namespace tarvenix::channels {

// The chat channels' ChatApprovalFactory: a provider for a Telegram or WhatsApp target, null
// for anything else. Its requests block their turn's thread until answered or replaced, or
// refused once the table's answer_wait has passed without an answer.
std::shared_ptr<approval::ApprovalProvider> make_chat_approval(const web::AppState& state,
                                                               const web::ChatApprovalTarget& target);

// The decision a reply to a pending question gives, the text trimmed and lower-cased and read
// as words (runs of letters, digits, "_" and apostrophes). A word of refusal or negation
// refuses, whatever else the reply holds: "no", "not", "never", "dont", any word ending in
// "n't" (don't, won't), or one beginning with "disapprov", "reject", "deny", "deni", "cancel"
// or "stop". Otherwise holding "approve always" or "approve_always" approves always; a word
// beginning with "approve" or "accept", or the whole reply "yes" or "ok", approves; any other
// text refuses.
approval::ApprovalReply parse_approval_reply(std::string_view text);

// Whether a Telegram text answered the question pending for its chat with the bot of
// `bot_token`: true when one was waiting, whatever the text says (the caller runs nothing
// else for it). A command may carry a bot's name, as in groups: "/reject@some_bot" is "/reject".
// The caller has checked the sender against the receiving channel's allowed_senders.
bool answer_telegram_approval(const web::AppState& state, std::string_view bot_token, std::int64_t chat_id,
                              std::string_view sender_id, std::string_view text);

// The same for WhatsApp: the question pending for `sender` on the receiving number
// `phone_number_id`. The caller has checked the sender against that channel's list.
bool answer_whatsapp_approval(const web::AppState& state, std::string_view phone_number_id, std::string_view sender,
                              std::string_view text);

}  // namespace tarvenix::channels
