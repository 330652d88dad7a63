#include "tools/agent_context.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

using nlohmann::json;

TEST(AgentContext, ObjectInputsCarryTheCallerOthersPassUnchanged) {
    struct Case {
        json input;
        json want;
    };
    const Case cases[] = {
        {json{{"expression", "1+1"}}, json{{"expression", "1+1"}, {"_agent_context", "Beta"}}},
        // Whatever the plan wrote under the key is replaced.
        {json{{"_agent_context", "Alpha"}, {"x", 1}}, json{{"_agent_context", "Beta"}, {"x", 1}}},
        {json{{"_agent_context", json{{"name", "Alpha"}}}}, json{{"_agent_context", "Beta"}}},
        {json::array({1, 2}), json::array({1, 2})},
        {json("text"), json("text")},
        {json(), json()},
    };
    for (auto c : cases) {
        set_agent_context(c.input, "Beta");
        EXPECT_EQ(c.input, c.want);
    }
}

TEST(AgentContext, ToolsActForAlphaUnlessTheKeyHoldsAText) {
    struct Case {
        json input;
        std::string want;
    };
    const Case cases[] = {
        {json{{"_agent_context", "Beta"}}, "Beta"},
        {json{{"_agent_context", ""}}, ""},
        {json::object(), "Alpha"},
        {json{{"_agent_context", 7}}, "Alpha"},
        {json{{"_agent_context", nullptr}}, "Alpha"},
        {json::array({json{{"_agent_context", "Beta"}}}), "Alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_from_context(c.input), c.want) << c.input.dump();
}

}  // namespace
}  // namespace tarvenix::tools
