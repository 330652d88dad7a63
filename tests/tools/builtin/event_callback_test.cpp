/*
 * Checks that the tool turns one input into one Custom event on the bus it was built with, and
 * that its schema asks for a name and a payload. A collecting callback on the bus lets the test
 * compare the exact serialized event.
 */
#include "tools/builtin/event_callback.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// Stores events as text in a vector owned by the test, because the bus takes ownership of the
// callback. The vector must outlive the bus.
class Collect final : public events::EventCallback {
public:
    explicit Collect(std::vector<std::string>& out) : out_(out) {}
    Status on_event(const events::Event& event) override {
        out_.push_back(event.serialize());
        return {};
    }

private:
    std::vector<std::string>& out_;
};

TEST(EventCallbackTool, PublishesOneCustomEventWithFallbacks) {
    struct Case {
        Json input;
        std::string published;
    };
    // A missing or non-text name falls back to "custom_event", but an empty text is kept. The
    // payload may be of another type than the schema says, and becomes null when absent. The agent
    // stays "Agent" even when the caller is Beta.
    const Case cases[] = {
        {Json{{"event_name", "custom_event"}, {"payload", Json::object()}, {"_agent_context", "Beta"}},
         R"({"Custom":{"agent":"Agent","event_name":"custom_event","payload":{}}})"},
        {Json{{"event_name", ""}, {"payload", {{"b", 2}, {"a", 1}}}},
         R"({"Custom":{"agent":"Agent","event_name":"","payload":{"a":1,"b":2}}})"},
        {Json{{"event_name", 5}, {"payload", Json::array({1})}},
         R"({"Custom":{"agent":"Agent","event_name":"custom_event","payload":[1]}})"},
        {Json{{"event_name", "deploy"}}, R"({"Custom":{"agent":"Agent","event_name":"deploy","payload":null}})"},
        {Json::array({"event_name", "x"}),
         R"({"Custom":{"agent":"Agent","event_name":"custom_event","payload":null}})"},
    };
    for (const auto& c : cases) {
        // A new vector and bus for each row, so comparing the whole vector also shows that exactly
        // one event was published.
        std::vector<std::string> published;
        auto bus = std::make_shared<events::EventBus>();
        bus->push_callback(std::make_unique<Collect>(published));
        EventCallbackTool tool(bus);
        auto result = tool.execute(c.input);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "Event successfully published to configured callbacks.");
        EXPECT_EQ(published, std::vector<std::string>{c.published}) << c.input.dump();
    }
}

TEST(EventCallbackTool, SchemaRequiresANameAndAnObjectPayload) {
    EventCallbackTool tool(std::make_shared<events::EventBus>());
    EXPECT_EQ(
        tool.parameters().dump(),
        R"({"properties":{"event_name":{"description":"The name of the custom event to trigger","type":"string"},)"
        R"("payload":{"description":"The JSON payload to send with the event","type":"object"}},)"
        R"("required":["event_name","payload"],"type":"object"})");
    EXPECT_EQ(tool.name(), "event_callback");
    EXPECT_FALSE(tool.requires_approval());
}

}  // namespace
}  // namespace tarvenix::tools
