/*
 * Checks an Agent's defaults, its chained with_ builders, the identity of its messages and the
 * capacity of its inbox. The Agent tests start from fresh(), which gives the agent a fake model
 * and an empty registry and leaves the optional parts unset.
 */
#include "agent/agent.h"

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_kit.h"
#include "fakes/fake_llm_provider.h"

namespace tarvenix::agent {
namespace {

Agent fresh() { return Agent("Beta", std::make_shared<testing::FakeLlmProvider>(), testing::empty_registry()); }

TEST(Agent, StartsWithBothSwitchesOnAndNoOptionalParts) {
    Agent agent = fresh();
    EXPECT_TRUE(agent.require_approval);
    EXPECT_TRUE(agent.streaming);
    EXPECT_FALSE(agent.persona_dir());
    EXPECT_FALSE(agent.approval());
    EXPECT_FALSE(agent.event_bus());
    EXPECT_FALSE(agent.episodes());
    EXPECT_FALSE(agent.memory());
}

TEST(Agent, ABuilderGivenTwiceKeepsTheSecondAndReleasesTheFirst) {
    auto first = std::make_shared<testing::FakeEpisodes>();
    // Watches the first store without keeping it alive. The store is then moved into the builder,
    // so the agent holds the last strong reference; passing a copy would keep it alive here and
    // expired() would be false.
    std::weak_ptr<testing::FakeEpisodes> first_weak = first;
    auto second = std::make_shared<testing::FakeEpisodes>();
    Agent agent =
        fresh().with_episodes(std::move(first)).with_episodes(second).with_persona_dir("/a").with_persona_dir("/b");
    EXPECT_EQ(agent.episodes(), second);
    EXPECT_TRUE(first_weak.expired());
    EXPECT_EQ(agent.persona_dir(), std::filesystem::path("/b"));
}

TEST(AgentMessage, EachGetsAFreshVersion4IdAndNoMetadata) {
    AgentMessage a("User", "Alpha", "hi");
    AgentMessage b("User", "Alpha", "hi");
    // The fixed 4 is the version digit of a random UUID, and [89ab] is the digit that carries its
    // variant.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.id, v4)) << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a.metadata);
    EXPECT_EQ(a.from + a.to + a.content, "UserAlphahi");
}

TEST(Agent, TheInboxHoldsAHundredMessagesAndThenMakesTheSenderWait) {
    Agent agent = fresh();
    auto sender = agent.inbox_sender();
    // Fills the inbox while nobody reads. The next send would block, so it runs on a thread of its
    // own.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(AgentMessage("User", "Beta", std::to_string(i))));
    std::atomic<bool> sent = false;
    std::thread late([&] {
        sender.send(AgentMessage("User", "Beta", "100"));
        sent = true;
    });
    // Gives the thread time to reach its send; sent must still be false then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent);
    // Taking the oldest message frees one place, which lets the waiting send finish. It has to
    // come before join, which would otherwise wait forever.
    EXPECT_EQ(agent.inbox_receiver().recv()->content, "0");
    late.join();
    EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace tarvenix::agent
