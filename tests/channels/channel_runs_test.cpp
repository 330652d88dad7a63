/*
 * Drives chat messages through whole agent runs against fake model, Telegram and WhatsApp servers,
 * and checks what is sent back. The handlers return before the answer is there, so the tests poll
 * the fake servers for it. Answers are scripted by a marker in the message text, with a delay
 * where one run has to end after another. run_agent_and_wait() is also called directly, for its
 * time limit and for a refused agent name.
 */
#include "channels/channel_runs.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/channel_kit.h"

namespace tarvenix::channels {
namespace {

using testing::ChannelTest;
using testing::kBotToken;
using testing::Reply;

std::shared_ptr<const net::HttpClient> client() { return std::make_shared<const net::HttpClient>(); }

TEST_F(ChannelTest, AChatMessageRunsOneTurnAndItsAnswerGoesBackToThatChat) {
    handle_telegram_message(state_, client(), "Alpha", "tg-message", std::string(kBotToken), -42);
    handle_whatsapp_message(state_, client(), "+49 151", "Alpha", "wa-message", "555", "wa-token");

    auto telegram = wait_for(telegram_, send_path(), 1);
    ASSERT_EQ(telegram.size(), 1u);
    // The model's "Done." arrives with a backslash before the full stop, which is a reserved
    // character in MarkdownV2; WhatsApp below gets the text unchanged. Comparing parsed JSON
    // leaves key order and spacing out of it.
    EXPECT_EQ(nlohmann::json::parse(telegram[0].body),
              nlohmann::json::parse(R"({"chat_id":-42,"parse_mode":"MarkdownV2","text":"Done\\."})"));
    auto whatsapp = wait_for(whatsapp_, "/v17.0/555/messages", 1);
    ASSERT_EQ(whatsapp.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(whatsapp[0].body)["text"]["body"], "Done.");
    EXPECT_EQ(nlohmann::json::parse(whatsapp[0].body)["to"], "+49 151");
    // One streamed answer per message: a second turn for either would make this 3 or more.
    EXPECT_EQ(turns(), 2u);
}

// Each chat waits for its own session's answer: the quicker run of the same agent must not
// end the other chat's wait.
TEST_F(ChannelTest, TwoChatsOfOneAgentAtOnceEachGetTheirOwnAnswer) {
    answer("from-chat-1", "Answer one");
    answer("from-chat-2", "Answer two", std::chrono::milliseconds(800));
    // The slow chat starts first, so the quick run can end while it is still waiting; a wait that
    // accepted the end of whichever Alpha run came first would pick up the wrong answer.
    handle_telegram_message(state_, client(), "Alpha", "from-chat-2", std::string(kBotToken), 2);
    handle_telegram_message(state_, client(), "Alpha", "from-chat-1", std::string(kBotToken), 1);

    auto sent = wait_for(telegram_, send_path(), 2);
    ASSERT_EQ(sent.size(), 2u);
    std::map<std::int64_t, std::string> by_chat;
    for (const auto& r : sent) {
        auto body = nlohmann::json::parse(r.body);
        by_chat[body["chat_id"].get<std::int64_t>()] = body["text"].get<std::string>();
    }
    EXPECT_EQ(by_chat, (std::map<std::int64_t, std::string>{{1, "Answer one"}, {2, "Answer two"}}));
}

// Two messages of one chat share its session: each run still answers with its own turn.
TEST_F(ChannelTest, TwoMessagesOfOneChatAtOnceEachGetTheirOwnAnswer) {
    answer("slow-question", "Slow answer", std::chrono::milliseconds(800));
    answer("quick-question", "Quick answer");
    handle_telegram_message(state_, client(), "Alpha", "slow-question", std::string(kBotToken), 7);
    handle_telegram_message(state_, client(), "Alpha", "quick-question", std::string(kBotToken), 7);

    auto sent = wait_for(telegram_, send_path(), 2);
    ASSERT_EQ(sent.size(), 2u);
    // Both replies carry chat id 7, so a map by chat would lose one; the multiset also leaves
    // their order open.
    std::multiset<std::string> texts;
    for (const auto& r : sent) texts.insert(nlohmann::json::parse(r.body)["text"].get<std::string>());
    EXPECT_EQ(texts, (std::multiset<std::string>{"Quick answer", "Slow answer"}));
}

TEST_F(ChannelTest, AFailedTurnReachesATelegramChatButOnlyTheErrorStreamForWhatsApp) {
    // Takes the place of the fixture's handler for this route, so the model calls of both runs
    // fail with status 500.
    llm_.http().on("POST", "/v1/chat/completions", Reply::text("model down", 500));
    ::testing::internal::CaptureStderr();
    handle_whatsapp_message(state_, client(), "4915", "Alpha", "wa", "555", "wa-token");
    handle_telegram_message(state_, client(), "Alpha", "tg", std::string(kBotToken), 3);
    auto telegram = wait_for(telegram_, send_path(), 1);
    std::string err;
    for (int i = 0; i < 200 && err.find("Error processing WhatsApp agent message: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // GetCapturedStderr() also ends the capture, so the text is added to err and a new capture
        // begins for the next round. The loop gives up after 200 rounds of 50 ms, about 10
        // seconds.
        err += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
    }
    err += ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(telegram.size(), 1u);
    auto text = nlohmann::json::parse(telegram[0].body)["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with(R"(Error running agent: Agent error: )")) << text;
    EXPECT_NE(err.find("Error processing WhatsApp agent message: Agent error: "), std::string::npos) << err;
    EXPECT_TRUE(whatsapp_.requests().empty());
}

TEST_F(ChannelTest, TheWaitEndsAtItsLimitAndARefusedNameAtOnce) {
    answer("slow", "Late", std::chrono::milliseconds(300));
    // Subscribed before the run starts, so that its TaskEnd is not missed.
    auto events = state_.event_tx.subscribe();
    // A limit of zero seconds against an answer delayed by 300 ms: the wait gives up first.
    auto outcome = run_agent_and_wait(state_, "slow", "Alpha", "telegram_9", WaitLimits{std::chrono::seconds(0)});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "Agent execution timed out after 3 minutes");
    // The turn goes on; let it end before the home goes.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        auto item = events.recv_for(std::chrono::milliseconds(100));
        ended = item.status == RecvStatus::Value && std::holds_alternative<events::Event::TaskEnd>(item.value->value);
    }
    EXPECT_TRUE(ended);

    // The slash makes the agent name invalid; the error comes back as an outcome with ok false.
    auto refused = run_agent_and_wait(state_, "hi", "a/b", "telegram_9");
    EXPECT_EQ(refused.ok, false);
    EXPECT_EQ(refused.text, "Agent error: Invalid characters in agent name");
}

}  // namespace
}  // namespace tarvenix::channels
