// Sending a text to a Telegram chat (Bot API) or a WhatsApp number (Cloud API). The platform
// addresses are read from the environment at every call, so a local Bot API server or a test
// fake can stand in for the public one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http_client.h"

namespace tarvenix::channels {

// TARVENIX_TELEGRAM_API_URL, else "https://api.telegram.org"; no trailing slash.
std::string telegram_api_url();
// TARVENIX_WHATSAPP_API_URL, else the Graph API address with its version; no trailing slash.
std::string whatsapp_api_url();

// Whether `token` has the form of a bot token ("<digits>:<letters, digits, '_' or '-'>").
bool is_bot_token(std::string_view token);
// The bot's id, the token's part before the colon; no secret.
inline std::string_view bot_id(std::string_view token) { return token.substr(0, token.find(':')); }
// `text` with every "/bot<token>" replaced by "/bot<redacted>", for logs and error texts.
std::string redact_bot_tokens(std::string_view text);

// The text converted for Telegram's MarkdownV2 parse mode. Pure; never fails.
std::string to_telegram_markdown(std::string_view text);

// The longest text either platform takes in one message, in characters.
inline constexpr size_t kMaxMessageChars = 4096;

// `text` cut into chunks of at most `max_chars` characters, on character boundaries, each
// ending after the last line break of its final quarter when there is one. The empty text is
// one empty chunk.
std::vector<std::string> split_message(std::string_view text, size_t max_chars = kMaxMessageChars);

// Posts the text to the chat; a reply over the platform's length limit goes as several
// messages, sent in order until one fails. A Telegram chunk refused for its markup is sent
// again as plain text. Error texts never hold the token.
Status telegram_send_message(const net::HttpClient& client, std::string_view bot_token, std::int64_t chat_id,
                             std::string_view text);
Status whatsapp_send_message(const net::HttpClient& client, std::string_view access_token,
                             std::string_view phone_number_id, std::string_view recipient, std::string_view text);

}  // namespace tarvenix::channels
