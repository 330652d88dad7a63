/*
 * Checks plan and tool approvals that are asked in a Telegram or WhatsApp chat and answered by
 * that chat's next message. A provider made for one chat runs on a Question thread: it posts the
 * question to a fake API and blocks, while the test thread waits for that request to arrive and
 * then feeds in a reply. Both sides meet in the shared AppState, which holds a table of pending
 * questions per service and the set of chats that approve always. A test knows from the request
 * count that a question has been sent, so the counts run on across the whole test.
 */
#include "channels/chat_approvals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/approval_kit.h"
#include "channels/senders.h"
#include "db/channels.h"
#include "db/database.h"
#include "fakes/fake_http_server.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::channels {
namespace {

using approval::ApprovalReply;
using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::RecordedRequest;
using tarvenix::testing::Reply;
using testing::Question;

constexpr std::chrono::seconds kApprovalPatience{20};
constexpr std::string_view kApprovalBotToken = "123456:bot-secret_TOKEN";
constexpr std::string_view kAccessToken = "EAAG-access-secret";
// The bot token is part of the request path, so this must stay in step with kApprovalBotToken;
// otherwise the fake API has no handler for the question.
constexpr std::string_view kTelegramSend = "/bot123456:bot-secret_TOKEN/sendMessage";
constexpr std::string_view kWhatsAppSend = "/555/messages";

enum class Chat { Telegram, WhatsApp };

class ChatApprovalTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::init_database());
        // One fake server stands for both services, so its request count covers the two together;
        // the paths tell them apart.
        platform::env::set("TARVENIX_TELEGRAM_API_URL", api_.base_url());
        platform::env::set("TARVENIX_WHATSAPP_API_URL", api_.base_url());
        answer_with(nullptr);
    }

    // Every question the chat API receives is handed to `on_question` while it is being sent.
    void answer_with(std::function<void(const RecordedRequest&)> on_question) {
        for (auto path : {kTelegramSend, kWhatsAppSend}) {
            api_.on("POST", std::string(path), [on_question](const RecordedRequest& r) {
                // Runs before the reply is returned, while the sender is still waiting for it; an
                // answer given in here therefore comes before the send has finished.
                if (on_question) on_question(r);
                return Reply::json(R"({"ok":true})");
            });
        }
    }

    // The target type chooses the service. Telegram takes the chat id as a number, WhatsApp as
    // text, so 42 becomes "42".
    std::shared_ptr<approval::ApprovalProvider> provider(Chat chat, std::int64_t chat_id = 42) {
        web::ChatApprovalTarget target;
        if (chat == Chat::Telegram) {
            target = web::TelegramApprovalTarget{std::string(kApprovalBotToken), chat_id};
        } else {
            target = web::WhatsAppApprovalTarget{std::to_string(chat_id), "555", std::string(kAccessToken)};
        }
        return make_chat_approval(state_, target);
    }

    Question ask_plan(Chat chat, std::int64_t chat_id = 42) {
        auto p = provider(chat, chat_id);
        // The lambda holds its own shared_ptr to the provider, since the local p is gone while the
        // question is still waiting.
        return Question(state_, [p] {
            std::vector<std::string> tools = {"shell", "calculator"};
            return p->request_plan_approval("Alpha", "1. list files", tools);
        });
    }

    // Waits until the chat API has received `n` questions in all.
    void await_questions(size_t n) { ASSERT_TRUE(api_.wait_for_requests(n, kApprovalPatience)) << "question " << n; }

    bool answer(Chat chat, std::string_view text, std::int64_t chat_id = 42, std::string_view sender = "7",
                std::string_view number = "555", std::string_view bot_token = kApprovalBotToken) {
        // bot_token and sender count for Telegram alone and number for WhatsApp alone; the
        // arguments of the other service are ignored.
        if (chat == Chat::Telegram) return answer_telegram_approval(state_, bot_token, chat_id, sender, text);
        return answer_whatsapp_approval(state_, number, std::to_string(chat_id), text);
    }

    static std::string shown_text(const RecordedRequest& r) {
        auto body = nlohmann::json::parse(r.body);
        // Telegram puts the message in "text" as a string, WhatsApp in an object under "text" with
        // the string in "body".
        return body["text"].is_string() ? body["text"].get<std::string>() : body["text"]["body"].get<std::string>();
    }

    bool always_approved(const std::string& key) {
        std::lock_guard lock(state_.always_approved_chats->mutex);
        return state_.always_approved_chats->keys.contains(key);
    }

    FakeHttpServer api_;
    web::AppState state_ = web::testing::make_test_state();
};

// While a question waits, the chat's next text is its answer: an approval word approves,
// anything else refuses, so nothing said later can approve the plan unseen. A reply that also
// holds a word of refusal or negation refuses, whatever approval word stands beside it.
TEST_F(ChatApprovalTest, EveryTextOfTheChatAnswersItsPendingQuestion) {
    enum Want { Approve, Refuse, Always };
    struct Case {
        std::string_view text;
        Want want;
        // The bot's name is not read for words: /reject@approver_bot refuses and /approve@nobot
        // approves.
        bool telegram_only = false;  // a command with the bot's name, as group chats send it
    };
    // "ok" and "yes" approve just as the whole text, so "yes please" and "okay" refuse, while
    // "approve" and "accept" also count inside a longer sentence. Words are compared whole:
    // "disapprove" and "unacceptable" do not approve. Case and outer blanks do not matter, and
    // "don't" is covered with both the straight and the curly apostrophe.
    const Case cases[] = {
        {" Yes ", Approve},
        {"  OK \n", Approve},
        {"/approve", Approve},
        {"Accept", Approve},
        {"APPROVE", Approve},
        {"approved", Approve},
        {"approve", Approve},
        {"ok", Approve},
        {"yes", Approve},
        {"I approve this", Approve},
        {"approve, go ahead", Approve},
        {"Approve always", Always},
        {"disapprove", Refuse},
        {"don't approve", Refuse},
        {"Don’t approve", Refuse},
        {"I do not accept this", Refuse},
        {"DO NOT APPROVE", Refuse},
        {"no, approve later", Refuse},
        {"never approve always", Refuse},
        {"not approved", Refuse},
        {"reject, I approve nothing", Refuse},
        {"deny approve", Refuse},
        {"cancel: approve", Refuse},
        {"stop! approve always", Refuse},
        {"approve? no", Refuse},
        {"unacceptable", Refuse},
        {"I won't accept", Refuse},
        {"approve_always no", Refuse},
        {"knowing it, approve", Approve},  // "no" inside a word is no negation
        {"nothing against it, accept", Approve},
        {"APPROVE ALWAYS", Always},
        {"/approve_always", Always},
        {"/reject", Refuse},
        {"no", Refuse},
        {"okay", Refuse},
        {"yes please", Refuse},
        {"hello", Refuse},
        {"", Refuse},
        {"/approve@tarvenix_bot", Approve, true},
        {"/approve_always@tarvenix_bot", Always, true},
        {"/reject@approver_bot", Refuse, true},
        {" /REJECT@AcceptAllBot  now", Refuse, true},
        {"/approve@nobot", Approve, true},
        {"/approve@tarvenix_bot no", Refuse, true},
    };
    std::int64_t chat_id = 100;
    size_t questions = 0;
    for (Chat chat : {Chat::Telegram, Chat::WhatsApp}) {
        for (const auto& c : cases) {
            if (c.telegram_only && chat != Chat::Telegram) continue;
            SCOPED_TRACE(::testing::Message()
                         << (chat == Chat::Telegram ? "telegram " : "whatsapp ") << '"' << c.text << '"');
            ++chat_id;  // a chat of its own, so no approve-always carries over
            auto result = ask_plan(chat, chat_id);
            await_questions(++questions);
            EXPECT_TRUE(answer(chat, c.text, chat_id));
            EXPECT_EQ(result.get(), c.want != Refuse);
            // The Telegram key holds the part of the bot token before the colon, so the first
            // case, chat 101, gives telegram_123456_101. The WhatsApp key is the prefix and the
            // number alone.
            std::string key = (chat == Chat::Telegram ? "telegram_123456_" : "whatsapp_") + std::to_string(chat_id);
            EXPECT_EQ(always_approved(key), c.want == Always);
            EXPECT_FALSE(answer(chat, "yes", chat_id)) << "an answered question is gone";
        }
    }
}

TEST_F(ChatApprovalTest, AnAnswerFromAnotherChatOrAStrangerChangesNothing) {
    auto telegram = ask_plan(Chat::Telegram, 42);
    await_questions(1);
    auto whatsapp = ask_plan(Chat::WhatsApp, 42);
    // Both questions are in place before a wrong answer is tried, so a false below means that it
    // did not match, not that nothing was waiting.
    await_questions(2);

    EXPECT_FALSE(answer(Chat::Telegram, "yes", 43));                                  // another chat
    EXPECT_FALSE(answer(Chat::Telegram, "yes", 42, "7", "555", "654321:other-bot"));  // the same chat, another bot
    EXPECT_FALSE(answer(Chat::Telegram, "yes", 42, ""));                              // no sender at all
    EXPECT_FALSE(answer(Chat::WhatsApp, "yes", 43));                                  // another number
    EXPECT_FALSE(answer(Chat::WhatsApp, "yes", 42, "7", "556"));  // the same number, on another business number
    // Five mismatched answers have been given by now, and none of them counted even as a refusal.
    EXPECT_TRUE(telegram.waiting());
    EXPECT_TRUE(whatsapp.waiting());

    // A Telegram approve-always is no WhatsApp one for the same digits.
    EXPECT_TRUE(answer(Chat::Telegram, "approve always", 42));
    EXPECT_TRUE(telegram.get());
    EXPECT_TRUE(answer(Chat::WhatsApp, "no", 42));
    EXPECT_FALSE(whatsapp.get());
    EXPECT_TRUE(always_approved("telegram_123456_42"));
    EXPECT_FALSE(always_approved("whatsapp_42"));
}

TEST_F(ChatApprovalTest, AnAnswerThatArrivesWhileTheQuestionIsStillBeingSentIsNotLost) {
    for (Chat chat : {Chat::Telegram, Chat::WhatsApp}) {
        std::promise<bool> taken;
        // Answers from inside the send and passes on whether the answer was taken. A promise can
        // be set once, so this relies on one request per question.
        answer_with([&](const RecordedRequest&) { taken.set_value(answer(chat, "yes", -42)); });
        auto result = ask_plan(chat, -42);
        bool was_taken = taken.get_future().get();
        EXPECT_TRUE(was_taken);
        if (!was_taken) {
            // An answer that was not taken leaves the question open; this reject ends it so that
            // result.get() below can return.
            ASSERT_TRUE(answer(chat, "/reject", -42)) << "the question was never left waiting";
        }
        EXPECT_EQ(result.get(), was_taken);
    }
}

// The chat's run stops waiting after a while and says it timed out; so does its question, and
// an answer that comes later runs nothing.
TEST_F(ChatApprovalTest, AQuestionLeftUnansweredIsRefusedAndALaterAnswerTakesNothing) {
    for (Chat chat : {Chat::Telegram, Chat::WhatsApp}) {
        auto& table = chat == Chat::Telegram ? *state_.telegram_approvals : *state_.whatsapp_approvals;
        // Set before the question is asked, on the table of the service in this round; 300 ms lets
        // the question give up by itself during the test.
        table.answer_wait = std::chrono::milliseconds(300);
        // The count goes on from the round before: Telegram's question makes one request, so
        // WhatsApp starts at 1 and waits for 2.
        size_t before = api_.request_count();
        auto result = ask_plan(chat, 11);
        await_questions(before + 1);
        EXPECT_FALSE(result.get());
        EXPECT_FALSE(answer(chat, "yes", 11)) << "the question was withdrawn";
        std::lock_guard lock(table.mutex);
        EXPECT_TRUE(table.pending.empty());
    }
}

TEST_F(ChatApprovalTest, ApproveAlwaysAnswersEveryLaterQuestionOfThatChatAtOnce) {
    // A group chat: the minus sign is part of the key.
    auto first = ask_plan(Chat::Telegram, -42);
    await_questions(1);
    ASSERT_TRUE(answer(Chat::Telegram, "/approve_always", -42));
    ASSERT_TRUE(first.get());
    EXPECT_TRUE(always_approved("telegram_123456_-42"));

    // A new provider for the same chat: the approval is kept in the shared state, not in the
    // provider that asked first.
    auto later = provider(Chat::Telegram, -42);
    // Called on the test thread, with no one to answer: this would block if a question were sent.
    // The approval also holds for another agent and for a tool instead of a plan.
    EXPECT_TRUE(later->request_tool_approval("Beta", "shell", nlohmann::json::object()));
    std::vector<std::string> none;
    EXPECT_TRUE(later->request_plan_approval("Gamma", "plan", none));
    EXPECT_EQ(api_.request_count(), 1u) << "nothing more is sent";
}

TEST_F(ChatApprovalTest, ANewerQuestionOfTheSameChatRefusesTheOlderOne) {
    for (Chat chat : {Chat::Telegram, Chat::WhatsApp}) {
        size_t before = api_.request_count();
        auto older = ask_plan(chat, 9);
        await_questions(before + 1);
        auto newer = ask_plan(chat, 9);
        // Nobody has replied yet, so it is the arrival of the newer question that ends the older
        // one.
        EXPECT_FALSE(older.get());
        await_questions(before + 2);
        EXPECT_TRUE(answer(chat, "ok", 9));
        EXPECT_TRUE(newer.get());
    }
}

TEST_F(ChatApprovalTest, QuestionsShowThePlanOrTheInputWithItsSecretsMasked) {
    std::vector<std::string> shown;
    std::mutex mutex;  // guards shown
    answer_with([&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        shown.push_back(shown_text(r));
    });
    // nlohmann::json keeps object keys sorted, so the expected texts show api_key before command
    // although it is written second here.
    const auto input = nlohmann::json{{"command", "ls"}, {"api_key", "sk-live-123"}};
    const std::vector<std::string> tools = {"shell", "calculator"};
    const std::vector<std::string> none;
    struct Case {
        Chat chat;
        bool tool;
        std::vector<std::string> tools;
        std::string want;
    };
    // The Telegram texts go through to_telegram_markdown() here too, so these cases pin the
    // wording and the masking, not the escaping. Telegram shows the input indented in a code
    // block, WhatsApp on one line.
    const Case cases[] = {
        {Chat::Telegram, false, tools,
         to_telegram_markdown(
             "🤖 Agent 'Alpha' wants to run plan using tools: shell, calculator\n\n1. step\n2. step\n\n"
             "Reply /approve, /reject, or /approve_always")},
        {Chat::Telegram, false, none,
         to_telegram_markdown("🤖 Agent 'Alpha' wants to run plan using tools: \n\n1. step\n2. step\n\n"
                              "Reply /approve, /reject, or /approve_always")},
        {Chat::Telegram,
         true,
         {},
         to_telegram_markdown("🤖 Agent 'Alpha' wants to execute tool 'shell' with input:\n```json\n{\n"
                              "  \"api_key\": \"••••••••\",\n  \"command\": \"ls\"\n}\n```\n"
                              "Reply /approve, /reject, or /approve_always")},
        {Chat::WhatsApp, false, tools,
         "Agent 'Alpha' wants to run plan using tools: shell, calculator\n\n1. step\n2. step\n\n"
         "Reply APPROVE, REJECT, or APPROVE ALWAYS"},
        {Chat::WhatsApp,
         true,
         {},
         "Agent 'Alpha' wants to execute tool 'shell' with input: {\"api_key\":\"••••••••\",\"command\":\"ls\"}\n\n"
         "Reply APPROVE, REJECT, or APPROVE ALWAYS"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto p = provider(c.chat, 500 + static_cast<std::int64_t>(i));
        // Capturing by reference works because result is declared after p and c and so is
        // destroyed first: its destructor waits for the thread, which still uses them.
        Question result(state_, [&] {
            return c.tool ? p->request_tool_approval("Alpha", "shell", input)
                          : p->request_plan_approval("Alpha", "1. step\n2. step", c.tools);
        });
        await_questions(i + 1);
        EXPECT_TRUE(answer(c.chat, "reject", 500 + static_cast<std::int64_t>(i)));
        EXPECT_FALSE(result.get());
        // Held to the end of the round; the next question, whose callback needs this mutex, is
        // asked after that.
        std::lock_guard lock(mutex);
        ASSERT_EQ(shown.size(), i + 1);
        EXPECT_EQ(shown[i], c.want) << i;
        EXPECT_EQ(shown[i].find("sk-live-123"), std::string::npos);
    }
}

TEST_F(ChatApprovalTest, AQuestionThatCannotBeSentIsRefusedAndLeavesNothingWaiting) {
    tarvenix::testing::LogCapture logs;
    for (Chat chat : {Chat::Telegram, Chat::WhatsApp}) {
        for (auto path : {kTelegramSend, kWhatsAppSend}) {
            api_.on("POST", std::string(path), Reply::json(R"({"ok":false})", 500));
        }
        // No answer is given here: the failed send is what makes the request return false.
        EXPECT_FALSE(ask_plan(chat, 77).get());
        EXPECT_FALSE(answer(chat, "yes", 77)) << "no question is left for the next message to answer";
    }
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Could not send the approval question to Telegram chat 77"))
        << logs.text();
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Could not send the approval question to WhatsApp number 77"))
        << logs.text();
    // The Telegram path holds the bot token, so a warning that quoted the URL would show it; these
    // two checks look for a part of each secret.
    EXPECT_EQ(logs.text().find("bot-secret"), std::string::npos);
    EXPECT_EQ(logs.text().find("access-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::channels
