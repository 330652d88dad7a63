/*
 * Turns outgoing texts into JSON posts to the two chat platforms and turns their failures into
 * error texts that leave the credentials out. A text is first cut into chunks, and each chunk is
 * posted before the next one is tried, so a failure leaves the earlier chunks delivered. For
 * Telegram each chunk is converted to MarkdownV2 on its own, after the cut, so that no cut can
 * separate a backslash from the character it escapes. Nothing is kept between calls.
 */
#include "channels/senders.h"

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "platform/env.h"

namespace tarvenix::channels {
namespace {

constexpr std::string_view kDefaultTelegramApi = "https://api.telegram.org";
constexpr std::string_view kDefaultWhatsAppApi = "https://graph.facebook.com/v17.0";
// A peer that accepts the connection and never answers would otherwise hold its task forever.
constexpr std::chrono::seconds kSendTimeout{60};

// A variable that is set but empty counts as unset. All trailing slashes go, because the callers
// append paths that begin with one, and a doubled slash would change the path.
std::string env_url(std::string_view name, std::string_view fallback) {
    auto value = platform::env::get(name);
    std::string url = value && !value->empty() ? *value : std::string(fallback);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// The replace handler swaps bytes that are not valid UTF-8 for the replacement character. The
// default handler would throw on them, and message texts are not checked for encoding before they
// get here.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Belt and braces over redact_bot_tokens: the secret itself never leaves in a text.
std::string without_secret(std::string text, std::string_view secret) {
    // An empty secret would match at every position, and the loop below would insert its marker
    // endlessly.
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<redacted>");
    }
    return text;
}

// The `description` of a Bot API answer, or empty.
std::string description_of(std::string_view body) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object and so gives the empty description.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return {};
    auto it = json.find("description");
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Telegram's "Bad Request: can't parse entities: ..." refusal of a text's markup.
bool markup_refused(const net::Response& response) {
    if (response.status != 400) return false;
    // Only two word stems are looked for, in lower case, so small changes of wording in the
    // refusal still match. Both must be present: another 400, such as one for an unknown chat,
    // must not lead to a second post.
    auto text = ascii::lowered(description_of(response.body));
    return text.find("pars") != std::string::npos && text.find("entit") != std::string::npos;
}

net::HttpResult<net::Response> post_telegram(const net::HttpClient& client, const std::string& url,
                                             std::int64_t chat_id, std::string_view text, bool markdown) {
    nlohmann::json body{{"chat_id", chat_id}, {"text", std::string(text)}};
    // The plain form leaves the key out altogether, so that Telegram shows the text literally and
    // has no markup to refuse.
    if (markdown) body["parse_mode"] = "MarkdownV2";
    auto request = net::Request::post_json(url, dump(body));
    request.total_timeout = kSendTimeout;
    return client.send(request);
}

// Two passes: the first removes anything shaped like a token in an address, the second this very
// token wherever else it stands, for example outside a "/bot" path.
Status telegram_failure(std::string_view bot_token, std::string what) {
    return fail(without_secret(redact_bot_tokens("Telegram sendMessage failed: " + what), bot_token));
}

}  // namespace

std::string telegram_api_url() { return env_url("TARVENIX_TELEGRAM_API_URL", kDefaultTelegramApi); }
std::string whatsapp_api_url() { return env_url("TARVENIX_WHATSAPP_API_URL", kDefaultWhatsAppApi); }

// Both parts must be non-empty, and a second colon fails as it is no token character: "12:ab_C"
// passes, while ":ab", "12:" and "12:a:b" do not. Callers rely on this to put the token into an
// address without encoding it.
bool is_bot_token(std::string_view token) {
    auto colon = token.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
    for (char c : token.substr(0, colon)) {
        if (!digit(c)) return false;
    }
    for (char c : token.substr(colon + 1)) {
        if (!token_char(c)) return false;
    }
    return true;
}

// Copies the text while skipping each token found after the mark. In "/bot12:ab/sendMessage" the
// digits end at index 6, the colon follows and the token runs to index 9, which gives
// "/bot<redacted>/sendMessage".
std::string redact_bot_tokens(std::string_view text) {
    constexpr std::string_view kMark = "/bot";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        auto at = text.find(kMark, i);
        if (at == std::string_view::npos) break;
        size_t start = at + kMark.size();
        size_t j = start;
        while (j < text.size() && digit(text[j])) ++j;
        // The separator as sent (":") or percent-encoded ("%3A").
        size_t sep = 0;
        if (j > start && j < text.size() && text[j] == ':')
            sep = 1;
        else if (j > start && text.substr(j, 3).size() == 3 && ascii::iequals(text.substr(j, 3), "%3a"))
            sep = 3;
        // No digits or no separator means this is an ordinary path such as "/bots". The mark is
        // copied as well and the search goes on right behind it, so every round moves forward.
        if (sep == 0) {
            out.append(text.substr(i, start - i));
            i = start;
            continue;
        }
        j += sep;
        while (j < text.size() && token_char(text[j])) ++j;
        out.append(text.substr(i, start - i));
        out.append("<redacted>");
        i = j;
    }
    out.append(text.substr(i));
    return out;
}

// Works in two passes: double asterisks become MarkdownV2's single one, then the reserved
// characters are escaped. "**Done.** a_b" becomes "*Done.* a_b" and then "*Done\.* a\_b". The
// asterisk is missing from the reserved set so that the bold markers survive.
std::string to_telegram_markdown(std::string_view text) {
    std::string bolded;
    bolded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            bolded += '*';
            ++i;
        } else {
            bolded += text[i];
        }
    }
    // Every character the rules look at is ASCII, and UTF-8 never puts an ASCII byte inside
    // another character, so walking bytes is walking characters here.
    constexpr std::string_view kReserved = "!#()+-.=>[]\\_{}|~";
    std::string out;
    out.reserve(bolded.size() + bolded.size() / 8);
    bool in_block = false;
    bool in_inline = false;
    std::string_view s = bolded;
    for (size_t i = 0; i < s.size();) {
        // Fences are tested before single backticks, otherwise the three characters would toggle
        // the inline state three times.
        if (s.substr(i, 3) == "```") {
            out += "```";
            in_block = !in_block;
            i += 3;
            continue;
        }
        char c = s[i];
        if (c == '`' && !in_block) {
            out += c;
            in_inline = !in_inline;
        } else if (in_block || in_inline) {
            // Inside code only the backtick and the backslash need escaping; a backslash before
            // other characters would be shown. A backtick gets here only within a block, since in
            // inline code it closes the span above.
            if (c == '`' || c == '\\') out += '\\';
            out += c;
        } else {
            if (kReserved.find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
        ++i;
    }
    return out;
}

std::vector<std::string> split_message(std::string_view text, size_t max_chars) {
    // A limit of zero would cut nothing off in each round, and the loop would never end.
    if (max_chars == 0) max_chars = 1;
    std::vector<std::string> chunks;
    // UTF-8 continuation bytes have the form 10xxxxxx. Any other byte begins a character, so
    // counting those counts characters.
    auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    while (true) {
        // Walk to the byte after max_chars characters, noting the last line break in the
        // final quarter of the chunk.
        size_t chars = 0;
        size_t end = 0;
        size_t line_end = std::string_view::npos;
        // With 4096 this is 3072, with 10 it is 8: a line break counts only as the 8th, 9th or
        // 10th character. An earlier one is ignored so that chunks do not become needlessly short.
        const size_t near = max_chars - max_chars / 4;
        while (end < text.size()) {
            if (starts_char(text[end])) {
                // Stops at the first byte of the character after the limit, when all bytes of the
                // last counted one have been passed, so a character is never split.
                if (chars == max_chars) break;
                ++chars;
            }
            if (text[end] == '\n' && chars >= near) line_end = end + 1;
            ++end;
        }
        // What is left fits, even at exactly the limit. This also ends the empty text, as one
        // empty chunk.
        if (end == text.size()) {
            chunks.emplace_back(text);
            return chunks;
        }
        // The line break stays at the end of its chunk and nothing is trimmed, so the chunks
        // joined together give the text back unchanged.
        size_t cut = line_end != std::string_view::npos ? line_end : end;
        chunks.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
}

Status telegram_send_message(const net::HttpClient& client, std::string_view bot_token, std::int64_t chat_id,
                             std::string_view text) {
    // The token goes into the address as it is: its form leaves nothing to encode.
    if (!is_bot_token(bot_token)) return fail("Telegram sendMessage failed: the bot token is not well formed");
    const std::string url = telegram_api_url() + "/bot" + std::string(bot_token) + "/sendMessage";
    for (const auto& chunk : split_message(text)) {
        auto sent = post_telegram(client, url, chat_id, to_telegram_markdown(chunk), true);
        // The second post carries the unconverted chunk, as the added backslashes would be visible
        // in plain text. Its result replaces the first, so the checks below judge the last
        // attempt.
        if (sent && markup_refused(*sent)) sent = post_telegram(client, url, chat_id, chunk, false);
        if (!sent) return telegram_failure(bot_token, sent.error().message);
        if (sent->status < 200 || sent->status >= 300) {
            std::string what = net::status_text(sent->status);
            if (auto description = description_of(sent->body); !description.empty()) what += ": " + description;
            return telegram_failure(bot_token, std::move(what));
        }
    }
    return {};
}

Status whatsapp_send_message(const net::HttpClient& client, std::string_view access_token,
                             std::string_view phone_number_id, std::string_view recipient, std::string_view text) {
    auto failure = [&](std::string what) {
        return fail(without_secret("WhatsApp message request failed: " + what, access_token));
    };
    if (phone_number_id.empty()) return failure("no phone number id");
    // Unlike the bot token, this id is not checked for its form, so it is encoded to stay a single
    // path segment.
    const std::string url = whatsapp_api_url() + "/" + net::percent_encode(phone_number_id) + "/messages";
    for (const auto& chunk : split_message(text)) {
        nlohmann::json body{{"messaging_product", "whatsapp"},
                            {"to", std::string(recipient)},
                            {"type", "text"},
                            {"text", {{"body", chunk}}}};
        auto request = net::Request::post_json(url, dump(body));
        request.header("Authorization", "Bearer " + std::string(access_token));
        request.total_timeout = kSendTimeout;
        auto sent = client.send(request);
        if (!sent) return failure(sent.error().message);
        // Only the status is reported here; the body of the answer is not read.
        if (sent->status < 200 || sent->status >= 300) return failure(net::status_text(sent->status));
    }
    return {};
}

}  // namespace tarvenix::channels
