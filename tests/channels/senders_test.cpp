/*
 * Drives the sending side of the chat channels, first as plain functions and then through whole
 * sends. Text conversion, splitting and the token checks are compared with tables of inputs and
 * results. The send tests use the ChannelTest fixture, whose fake servers record each request, so
 * a test calls a send function and then reads the path, headers and JSON body that went out. The
 * senders find those servers through environment variables, which is why a test that needs another
 * server sets the variable before it sends.
 */
#include "channels/senders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/channel_kit.h"
#include "common/utf8.h"

namespace tarvenix::channels {
namespace {

using testing::ChannelTest;
using testing::kBotToken;
using testing::Reply;

TEST(TelegramMarkdown, EscapesPlainTextAndLeavesCodeAlone) {
    struct Case {
        std::string_view in, want;
    };
    // A backslash is doubled inside code and outside it. Unclosed marks show the limits: four
    // backticks open a block with three and escape the fourth as its content, and "***" becomes
    // one star for the pair and one for the star left over. The lone star of "2 * 3 = 6" stays
    // unescaped, which Telegram can refuse as markup without an end.
    const Case cases[] = {
        {"Use **bold** and 1.5 (approx)!", R"(Use *bold* and 1\.5 \(approx\)\!)"},
        {"Run `a_b(1)` now.", R"(Run `a_b(1)` now\.)"},
        {"```\nx = y-1\n```", "```\nx = y-1\n```"},
        {R"(`C:\temp`)", R"(`C:\\temp`)"},
        {R"(C:\temp)", R"(C:\\temp)"},
        {"2 * 3 = 6", R"(2 * 3 \= 6)"},
        {"a`b", "a`b"},
        {"````", R"(```\`)"},
        {"**a** `**b**`", "*a* `*b*`"},
        {"***", "**"},
        {"****", "**"},
        {"", ""},
        {"Done.", R"(Done\.)"},
        {"#+-=|{}~>[]_!", R"(\#\+\-\=\|\{\}\~\>\[\]\_\!)"},
        {"Grüße 👋 ok", "Grüße 👋 ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_telegram_markdown(c.in), c.want) << c.in;
}

TEST(SplitMessage, CutsOnCharactersPreferringALineBreakNearTheLimit) {
    struct Case {
        std::string in;
        size_t max;
        std::vector<std::string> want;
    };
    // Joined together, the pieces give back the input, and empty input gives one empty piece, not
    // none. With a limit of 8, the break in "abcdef\nghij" is character 7, so the first piece ends
    // there and keeps it. In "a\nbcdefghij" the break is character 2, so the cut falls at 8.
    const Case cases[] = {
        {"", 8, {""}},
        {"abcdefgh", 8, {"abcdefgh"}},
        {"abcdefghij", 8, {"abcdefgh", "ij"}},
        {"abcdef\nghij", 8, {"abcdef\n", "ghij"}},  // a break in the last quarter wins
        {"a\nbcdefghij", 8, {"a\nbcdefg", "hij"}},  // one far from the limit does not
        {"ééééééééé", 4, {"éééé", "éééé", "é"}},    // characters, not bytes
        {"👋👋👋", 2, {"👋👋", "👋"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_message(c.in, c.max), c.want) << c.in;
}

TEST(BotTokens, FormAndRedaction) {
    struct Form {
        std::string_view token;
        bool ok;
    };
    // Digits, a colon and a non-empty rest of letters, digits, "-" or "_" pass. The token becomes
    // part of the request path, so a slash, question mark, space or line break in it would change
    // the request itself.
    for (auto [token, ok] : std::initializer_list<Form>{{"123:abc", true},
                                                        {"123456:AAH-x_Y9", true},
                                                        {"", false},
                                                        {":abc", false},
                                                        {"123:", false},
                                                        {"12a:abc", false},
                                                        {"123:ab/c", false},
                                                        {"123:ab?x=1", false},
                                                        {"123:ab c", false},
                                                        {"123:ab\r\nX: y", false}}) {
        EXPECT_EQ(is_bot_token(token), ok) << token;
    }
    struct Redact {
        std::string_view in, want;
    };
    // Redaction needs digits and a colon after "/bot", and the colon may be written as %3A. It
    // ends at a slash or space, so the method name stays readable. "/bot12" has no colon and
    // stays, while "/bot12:" is replaced though nothing follows the colon.
    for (auto [in, want] :
         std::initializer_list<Redact>{{"http://h/bot123:AA-b_c/getUpdates?x", "http://h/bot<redacted>/getUpdates?x"},
                                       {"a /bot1:x and /bot2%3Ay end", "a /bot<redacted> and /bot<redacted> end"},
                                       {"/botany /bot /bot12 /bot12:", "/botany /bot /bot12 /bot<redacted>"},
                                       {"no address", "no address"}}) {
        EXPECT_EQ(redact_bot_tokens(in), want) << in;
    }
}

TEST_F(ChannelTest, ApiAddressesComeFromTheEnvironmentWithoutATrailingSlash) {
    EXPECT_EQ(telegram_api_url(), telegram_.base_url());
    EXPECT_EQ(whatsapp_api_url(), whatsapp_.base_url() + "/v17.0");
    // The same calls give other results after this, so the addresses must be read from the
    // environment each time and not kept from the first use.
    platform::env::unset("TARVENIX_TELEGRAM_API_URL");
    platform::env::unset("TARVENIX_WHATSAPP_API_URL");
    EXPECT_EQ(telegram_api_url(), "https://api.telegram.org");
    EXPECT_EQ(whatsapp_api_url(), "https://graph.facebook.com/v17.0");
}

TEST_F(ChannelTest, TelegramMessageGoesAsMarkdownWithTheChatIdAsAnInteger) {
    net::HttpClient client;
    ASSERT_TRUE(telegram_send_message(client, kBotToken, -42, "Done."));
    auto sent = nlohmann::json::parse(telegram_.last_request().body);
    // The whole object is compared, so an extra field or a chat id sent as a string would fail.
    // The doubled backslash is JSON escaping for the single one in the message.
    EXPECT_EQ(sent, nlohmann::json::parse(R"({"chat_id":-42,"parse_mode":"MarkdownV2","text":"Done\\."})"));
}

TEST_F(ChannelTest, ALongTelegramReplyArrivesSplitInOrder) {
    std::string line(100, 'x');
    line += '\n';
    // The loop stops at 90 lines of 101 characters, 9090 in all. A line break is thus at most 101
    // characters before any cut, near enough to the limit to be preferred over cutting inside a
    // line.
    std::string text;
    while (utf8::char_count(text) < 9000) text += line;  // three chunks
    net::HttpClient client;
    ASSERT_TRUE(telegram_send_message(client, kBotToken, 7, text));
    auto requests = telegram_.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string joined;
    for (const auto& r : requests) {
        auto chunk = nlohmann::json::parse(r.body)["text"].get<std::string>();
        EXPECT_LE(utf8::char_count(chunk), kMaxMessageChars);
        EXPECT_TRUE(chunk.ends_with("\n")) << "cut at a line break";
        joined += chunk;
    }
    EXPECT_EQ(joined, text);  // nothing here needs escaping
}

TEST_F(ChannelTest, ATelegramReplyRefusedForItsMarkupIsSentAgainPlain) {
    struct Case {
        Reply first;
        size_t want_requests;
        bool ok;
    };
    // Only the complaint about entities leads to a second request. An unknown chat would fail the
    // same way without markup, so it is reported after one.
    const Case cases[] = {
        {Reply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities: )"
                     R"(Can't find end of the entity starting at byte offset 1"})",
                     400),
         2, true},
        {Reply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", 400), 1, false},
    };
    for (const auto& c : cases) {
        // Each case has its own server, so the request count starts at zero. The second scripted
        // reply is a success, which the "chat not found" case must leave unused.
        testing::FakeHttpServer telegram;
        platform::env::set("TARVENIX_TELEGRAM_API_URL", telegram.base_url());
        telegram.on_sequence("POST", send_path(), {c.first, Reply::json(R"({"ok":true,"result":{}})")});
        net::HttpClient client;
        auto sent = telegram_send_message(client, kBotToken, 5, "2 * 3 = 6");
        EXPECT_EQ(sent.has_value(), c.ok);
        auto requests = telegram.requests();
        ASSERT_EQ(requests.size(), c.want_requests);
        if (c.want_requests == 2) {
            // The second body has no parse_mode and carries the original text. Sending the
            // converted text plain would show the reader the backslash put before "=".
            auto plain = nlohmann::json::parse(requests[1].body);
            EXPECT_EQ(plain, nlohmann::json::parse(R"({"chat_id":5,"text":"2 * 3 = 6"})"));
        } else {
            // The status line and the description from the JSON body are both quoted, hence "Bad
            // Request" twice.
            EXPECT_EQ(sent.error().message(),
                      "Telegram sendMessage failed: 400 Bad Request: Bad Request: chat not found");
        }
    }
}

TEST_F(ChannelTest, SendFailuresNeverShowTheToken) {
    net::HttpClient client;
    telegram_.on("POST", send_path(), Reply::json(R"({"ok":false,"description":"Unauthorized"})", 401));
    auto refused = telegram_send_message(client, kBotToken, 1, "hi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Telegram sendMessage failed: 401 Unauthorized: Unauthorized");

    // The server takes a port and gives it up at the end of the block, which leaves an address
    // where the connection fails.
    std::string closed;
    {
        testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    platform::env::set("TARVENIX_TELEGRAM_API_URL", closed);
    auto unreachable = telegram_send_message(client, kBotToken, 1, "hi");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message().find("secret_token"), std::string::npos) << unreachable.error().message();

    // Dots and slashes in the token would lead the path elsewhere. The refusal must not quote the
    // bad token either.
    auto malformed = telegram_send_message(client, "123:a/../x", 1, "hi");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message().find("a/../x"), std::string::npos);

    platform::env::set("TARVENIX_WHATSAPP_API_URL", closed);
    auto wa = whatsapp_send_message(client, "wa-secret", "555", "4915", "hi");
    ASSERT_FALSE(wa);
    EXPECT_EQ(wa.error().message().find("wa-secret"), std::string::npos) << wa.error().message();
}

TEST_F(ChannelTest, WhatsAppMessageGoesUnchangedWithBearerTokenAndEncodedNumberId) {
    // The second send goes to a path made from the id "1 2", so any path is answered here.
    whatsapp_.otherwise([](const testing::RecordedRequest&) { return Reply::json("{}"); });
    net::HttpClient client;
    ASSERT_TRUE(whatsapp_send_message(client, "wa-token", "555", "+49 151", "**bold** 1.5!"));
    ASSERT_TRUE(whatsapp_send_message(client, "wa-token", "1 2", "4915", "x"));
    auto requests = whatsapp_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer wa-token");
    // Unlike Telegram text, the stars, dot and exclamation mark stay as they are, and the
    // recipient keeps its plus sign and space.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              nlohmann::json::parse(
                  R"({"messaging_product":"whatsapp","to":"+49 151","type":"text","text":{"body":"**bold** 1.5!"}})"));
    EXPECT_EQ(requests[1].target, "/v17.0/1%202/messages");
}

}  // namespace
}  // namespace tarvenix::channels
