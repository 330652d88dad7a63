/*
 * Polls a fake Bot API and checks which updates start a turn, which answer a waiting question, and
 * which offset is asked for next. A test saves a channel, scripts updates for its bot and then
 * calls poll_telegram_channels with an UpdateOffsets it owns, or starts the background poller. The
 * offsets object carries the position from one poll to the next, so a new one means starting from
 * 0. Answers can arrive after a poll has returned, so tests wait for the sendMessage requests or
 * for the runs to end before they count.
 */
#include "channels/telegram_poller.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/channel_kit.h"
#include "db/channels.h"
#include "support/log_capture.h"

namespace tarvenix::channels {
namespace {

using testing::kBotToken;
using testing::RecordedRequest;
using testing::Reply;

inline constexpr std::string_view kOtherBotToken = "654321:BBH-other_token";

// A Bot API of two bots that hands out each bot's scripted updates from the requested offset
// on, as the real one does until an offset confirms them.
class TelegramPollerTest : public testing::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        for (std::string_view token : {kBotToken, kOtherBotToken}) {
            // The handler outlives the loop, so it keeps its own copy of the token, which is also
            // the key into updates_.
            telegram_.on("GET", updates_path(token), [this, token = std::string(token)](const RecordedRequest& r) {
                // A request without an offset gives an empty string here, on which stoll throws,
                // so every poll has to name one.
                std::int64_t offset = std::stoll(query_value(r.query, "offset"));
                auto result = nlohmann::json::array();
                // The server answers while the test's thread is blocked in a poll or adding
                // updates, so both sides take this lock.
                std::lock_guard lock(updates_mutex_);
                for (const auto& [id, update] : updates_[token]) {
                    if (id >= offset) result.push_back(nlohmann::json::parse(update));
                }
                return Reply::json(nlohmann::json{{"ok", true}, {"result", result}}.dump());
            });
        }
        telegram_.on("POST", std::string("/bot") + std::string(kOtherBotToken) + "/sendMessage",
                     Reply::json(R"({"ok":true,"result":{}})"));
    }

    static std::string updates_path(std::string_view token = kBotToken) {
        return std::string("/bot") + std::string(token) + "/getUpdates";
    }
    static std::string query_value(const std::string& query, const std::string& key) {
        auto at = query.find(key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 1;
        // In "offset=42&timeout=0" the value starts at 7 and the next "&" is at 9, so two
        // characters are taken. For the last key find gives npos, and substr shortens the huge
        // count to the end of the string.
        return query.substr(at, query.find('&', at) - at);
    }
    // An update as the Bot API writes it; `id` is what the fake filters on.
    void update(std::int64_t id, std::string json, std::string_view token = kBotToken) {
        std::lock_guard lock(updates_mutex_);
        updates_[std::string(token)].emplace_back(id, std::move(json));
    }
    static std::string text_update(std::int64_t id, std::int64_t from, std::int64_t chat, std::string text) {
        return nlohmann::json{{"update_id", id},
                              {"message", {{"chat", {{"id", chat}}}, {"from", {{"id", from}}}, {"text", text}}}}
            .dump();
    }
    std::vector<std::string> offsets_asked(std::string_view token = kBotToken) const {
        std::vector<std::string> out;
        for (const auto& r : telegram_.requests()) {
            if (r.path == updates_path(token)) out.push_back(query_value(r.query, "offset"));
        }
        return out;
    }
    // The answers sent to `chat` through `token`'s bot so far.
    size_t answers_to(std::int64_t chat, std::string_view token = kBotToken) const {
        size_t n = 0;
        for (const auto& r : telegram_.requests()) {
            if (r.path == std::string("/bot") + std::string(token) + "/sendMessage" &&
                nlohmann::json::parse(r.body, nullptr, false).value("chat_id", std::int64_t{0}) == chat) {
                ++n;
            }
        }
        return n;
    }

    // A question of this bot waiting for `chat`, as the provider leaves it; its answer comes out here.
    OneShotReceiver<approval::ApprovalReply> question_for(std::int64_t chat) {
        auto [tx, rx] = oneshot<approval::ApprovalReply>();
        std::lock_guard lock(state_.telegram_approvals->mutex);
        // The key has to be the one the poller looks up, here "123456_-42" for chat -42. With
        // another key the chat's next text would run as a message.
        state_.telegram_approvals->pending.emplace("123456_" + std::to_string(chat), std::move(tx));
        // A structured binding is not moved by a plain return, so the move is written out.
        return std::move(rx);
    }

    std::mutex updates_mutex_;                                                          // guards updates_
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> updates_;  // by token
    // Polls every 20 ms, asks the server to hold a request for 0 s and gives up on one after 10 s.
    PollerOptions fast_{std::chrono::milliseconds(20), std::chrono::seconds(0), std::chrono::seconds(10)};
};

TEST(TelegramChannels, OnlyTelegramRowsWithAnAgentArePolled) {
    auto row = [](std::string id, std::string type, std::optional<std::string> agent) {
        return db::ChannelRecord{id, id, type, "{}", agent, 0};
    };
    // The type is compared exactly, so "Telegram" with a capital is dropped along with the row
    // that has no agent and the WhatsApp row. The order of the rest is kept.
    auto kept = select_telegram_channels({row("a", "telegram", "A"), row("b", "Telegram", "B"),
                                          row("c", "telegram", std::nullopt), row("d", "whatsapp", "D"),
                                          row("e", "telegram", "E")});
    std::vector<std::string> ids;
    for (const auto& r : kept) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "e"}));
}

TEST_F(TelegramPollerTest, AnAllowedTextRunsOneTurnAndEveryUpdateMovesTheOffset) {
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":[7]})", std::string(kBotToken));
    update(41, text_update(41, 7, -42, " hello "));
    update(42, text_update(42, 98765, -42, "let me in"));                                        // a stranger
    update(43, R"({"update_id":43,"message":{"chat":{"id":-42},"from":{"id":7},"photo":[]}})");  // no text
    // An id written as 44.0 or as a string is not taken as an id. Both updates are handed out in
    // both polls, yet they start no turn although sender 7 is allowed, and the offset does not
    // pass them.
    update(44, R"({"update_id":44.0,"message":{"chat":{"id":-42},"from":{"id":7},"text":"x"}})");
    update(44, R"({"update_id":"44"})");

    tarvenix::testing::LogCapture logs;
    UpdateOffsets offsets;
    poll_telegram_channels(state_, fast_, offsets);
    auto sent = wait_for(telegram_, send_path(), 1);
    poll_telegram_channels(state_, fast_, offsets);

    ASSERT_EQ(sent.size(), 1u);
    // The reply goes to the chat the text came from, not to its sender, 7.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["chat_id"], -42);
    EXPECT_EQ(turns(), 1u);
    // The highest usable id is 43, so the second poll asks from 44. The stranger's update and the
    // one without text count towards it too, or they would come back with every poll.
    EXPECT_EQ(offsets_asked(), (std::vector<std::string>{"0", "44"}));
    EXPECT_NE(telegram_.requests()[0].query.find("timeout=0"), std::string::npos);
    bool stranger_told = logs.contains(spdlog::level::warn, "\"98765\"");
    EXPECT_TRUE(stranger_told) << logs.text();
    EXPECT_EQ(wait_for(telegram_, send_path(), 1).size(), 1u);
}

TEST_F(TelegramPollerTest, OneChannelIsLongPolledWithARequestLimitAboveTheWait) {
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":[7]})", std::string(kBotToken));
    PollerOptions defaults;
    // With a shorter limit the client would drop a quiet long poll before the server had answered
    // it.
    EXPECT_GT(defaults.request_timeout, defaults.long_poll);
    UpdateOffsets offsets;
    // The fake answers at once whatever wait is asked for, so the 30 seconds show only in the
    // query.
    poll_telegram_channels(state_, {defaults.interval, std::chrono::seconds(30), defaults.request_timeout}, offsets);
    EXPECT_EQ(telegram_.last_request().query, "offset=0&timeout=30");
}

// After a start the Bot API is asked from offset 0 and hands back what it holds unconfirmed:
// what the run before the restart answered is not answered again, what came meanwhile is.
TEST_F(TelegramPollerTest, ARestartAsksFromOffsetZeroAndAnswersEveryMessageOnce) {
    // The sender is listed as a string here and as a number in the other tests. Both forms match
    // the numeric id in the update.
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":["7"]})", std::string(kBotToken));
    update(5, text_update(5, 7, 11, "before the restart"));
    {
        // The poller stops when it leaves the block, so the next block starts a new one with no
        // offset carried over.
        auto poller = start_telegram_poller(state_, fast_);
        ASSERT_EQ(wait_for(telegram_, send_path(), 1).size(), 1u);
    }
    update(6, text_update(6, 7, 12, "while stopped"));
    // Taken while no poller runs, so this is also the index of the second run's first request.
    size_t before = offsets_asked().size();
    {
        auto poller = start_telegram_poller(state_, fast_);
        ASSERT_EQ(wait_for(telegram_, send_path(), 2).size(), 2u);
        // Waits at most 8 seconds for three more polls: the one from 0 and at least two after it.
        for (int i = 0; i < 400 && offsets_asked().size() < before + 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    auto asked = offsets_asked();
    ASSERT_GE(asked.size(), before + 3);
    EXPECT_EQ(asked.front(), "0");
    EXPECT_EQ(asked[before], "0");
    // The poll from 0 brings back updates 5 and 6, and the next asks from 6 + 1. The offset cannot
    // tell that 5 was already answered, so that has to be known in another way.
    for (size_t i = before + 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], "7") << i;
    // A second answer still under way would be missed if the counting came first.
    wait_for_runs();
    EXPECT_EQ(answers_to(11), 1u);
    EXPECT_EQ(answers_to(12), 1u);
}

// A channel given another bot's token starts that bot from 0, and one deleted and made again
// for the same bot goes on where that bot was: no message is skipped or answered twice.
TEST_F(TelegramPollerTest, TheOffsetBelongsToTheBotNotToTheChannel) {
    const std::string allowed = R"({"allowed_senders":[7]})";
    channel("tg", "telegram", "Alpha", allowed, std::string(kBotToken));
    update(41, text_update(41, 7, 21, "to the first bot"));
    UpdateOffsets offsets;
    poll_telegram_channels(state_, fast_, offsets);
    ASSERT_EQ(wait_for(telegram_, send_path(), 1).size(), 1u);

    channel("tg", "telegram", "Alpha", allowed, std::string(kOtherBotToken));
    // Id 5 lies below 42, where the first bot stands. An offset kept by channel would ask this bot
    // from 42 and skip the message.
    update(5, text_update(5, 7, 22, "to the other bot"), kOtherBotToken);
    poll_telegram_channels(state_, fast_, offsets);
    const std::string other_send = std::string("/bot") + std::string(kOtherBotToken) + "/sendMessage";
    EXPECT_EQ(wait_for(telegram_, other_send, 1).size(), 1u);

    ASSERT_TRUE(db::delete_channel("tg"));
    // A new channel id with the first bot's token goes on from 42. Starting at 0 would bring
    // update 41 back.
    channel("tg2", "telegram", "Alpha", allowed, std::string(kBotToken));
    poll_telegram_channels(state_, fast_, offsets);

    EXPECT_EQ(offsets_asked(kBotToken), (std::vector<std::string>{"0", "42"}));
    EXPECT_EQ(offsets_asked(kOtherBotToken), (std::vector<std::string>{"0"}));
    wait_for_runs();
    EXPECT_EQ(answers_to(21), 1u);
    EXPECT_EQ(answers_to(22, kOtherBotToken), 1u);
}

// While a question waits for the chat, its next text is the answer whatever it says (here a
// group's command with a bot name that holds an approval word); the text after it is a message.
TEST_F(TelegramPollerTest, TheNextTextOfTheChatAnswersItsQuestionAndRunsNothing) {
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":[7]})", std::string(kBotToken));
    auto rx = question_for(-42);
    update(1, text_update(1, 7, -42, "/reject@approve_everything_bot"));
    update(2, text_update(2, 7, -42, "what now?"));
    UpdateOffsets offsets;
    // Both texts come in one batch, so the first must use up the question before the second is
    // looked at.
    poll_telegram_channels(state_, fast_, offsets);

    RecvStatus status{};
    auto reply = rx.recv_for(std::chrono::seconds(5), &status);
    ASSERT_TRUE(reply);
    // The command is read without the bot name after "@". A search for an approval word anywhere
    // in the text would have found "approve" and let the plan run.
    EXPECT_EQ(*reply, approval::ApprovalReply::Deny);
    EXPECT_EQ(wait_for(telegram_, send_path(), 1).size(), 1u);
    wait_for_runs();
    EXPECT_EQ(turns(), 1u) << "only the text after the answer ran";
}

TEST_F(TelegramPollerTest, AnApprovalAnswerIsTakenOnlyFromAnAllowedSenderAndRunsNothing) {
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":[7]})", std::string(kBotToken));
    auto rx = question_for(-42);
    // Were this "yes" taken as the answer, the one from sender 7 would find no question waiting
    // and start a turn, which the zero turns below rule out.
    update(1, text_update(1, 99, -42, "yes"));  // a stranger in the same group
    update(2, text_update(2, 7, -42, "yes"));
    UpdateOffsets offsets;
    poll_telegram_channels(state_, fast_, offsets);

    RecvStatus status{};
    auto reply = rx.recv_for(std::chrono::seconds(5), &status);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, approval::ApprovalReply::Approve);
    EXPECT_EQ(turns(), 0u);
    EXPECT_TRUE(wait_for(telegram_, send_path(), 0).empty());
}

TEST_F(TelegramPollerTest, NoLogLineEverHoldsTheToken) {
    tarvenix::testing::LogCapture logs;
    channel("tg", "telegram", "Alpha", R"({"allowed_senders":[7]})", std::string(kBotToken));
    update(1, text_update(1, 7, 5, "hi"));
    update(2, text_update(2, 8, 5, "stranger"));
    // Replaces the fixture's successful answer, so the turn runs but its reply is refused.
    telegram_.on("POST", send_path(), Reply::json(R"({"ok":false,"description":"Unauthorized"})", 401));
    UpdateOffsets offsets;
    poll_telegram_channels(state_, fast_, offsets);
    ASSERT_EQ(wait_for(telegram_, send_path(), 1).size(), 1u);
    // The warning is written after the request has reached the server, so seeing the request is
    // not enough. The wait is at most 2 seconds.
    for (int i = 0; i < 100 && !logs.contains(spdlog::level::warn, "was not delivered"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string closed;
    {
        testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    // The next poll cannot connect, and its error concerns an address with the token in the path.
    platform::env::set("TARVENIX_TELEGRAM_API_URL", closed);
    poll_telegram_channels(state_, fast_, offsets);

    // The first two checks show that both failures were really logged. Without them, finding no
    // token would prove little.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "was not delivered")) << logs.text();
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "/bot<redacted>/getUpdates")) << logs.text();
    EXPECT_EQ(logs.text().find("secret_token"), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace tarvenix::channels
