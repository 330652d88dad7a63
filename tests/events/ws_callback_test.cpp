/*
 * Checks the callback that passes bus events on to a broadcast channel, with no subscriber and
 * with one that falls behind. Events go in through the bus or directly through on_event, and come
 * out of a subscription with a status, a value and a count of missed events.
 */
#include "events/ws_callback.h"

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

namespace tarvenix::events {
namespace {

using namespace std::chrono_literals;

TEST(WsEventCallback, WithNobodySubscribedTheEventIsDroppedAndTheBusGoesOn) {
    BroadcastSender<Event> channel(kEventChannelCapacity);
    std::FILE* console_out = std::tmpfile();
    ASSERT_NE(console_out, nullptr);
    EventBus bus;
    bus.push_callback(std::make_unique<WsEventCallback>(channel));
    bus.push_callback(std::make_unique<ConsoleEventCallback>(console_out));

    bus.publish(Event{Event::TaskEnd{"Alpha", "unseen"}});
    // Subscribing after the publish is the point here: a new subscription starts empty.
    auto late = channel.subscribe();
    EXPECT_EQ(late.recv_for(20ms).status, RecvStatus::Timeout);  // sent before it subscribed
    // The console callback was pushed second, so bytes in its file show that the bus went on after
    // the channel callback.
    EXPECT_GT(std::ftell(console_out), 0);
    std::fclose(console_out);
}

TEST(WsEventCallback, SubscribersGetCopiesInOrderAndALaggardLosesTheOldest) {
    BroadcastSender<Event> channel(kEventChannelCapacity);
    auto browser = channel.subscribe();
    WsEventCallback callback(channel);

    Event first{Event::ToolExecuted{"Alpha", "calculator", nlohmann::json{{"x", 1}}, "2"}, "web_default"};
    ASSERT_TRUE(callback.on_event(first));
    std::get<Event::ToolExecuted>(first.value).input["x"] = 99;  // the publisher's copy is its own
    auto got = browser.recv_for(1s);
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(got.value->serialize(),
              R"({"ToolExecuted":{"agent":"Alpha","tool":"calculator","input":{"x":1},"output":"2"}})");
    EXPECT_EQ(got.value->session_id, "web_default");

    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(callback.on_event(Event{Event::TaskProgress{"Alpha", std::to_string(i)}}));
    // The first event was already read, so only the 150 progress events count. Numbers 0 to 49 are
    // lost and reading resumes at "50", which leaves 100 kept; both expectations depend on the
    // channel's capacity.
    got = browser.recv_for(1s);
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(got.lagged, 50u);
    EXPECT_EQ(std::get<Event::TaskProgress>(got.value->value).chunk, "50");
}

}  // namespace
}  // namespace tarvenix::events
