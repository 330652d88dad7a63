/*
 * Checks how the caller's name travels in a tool's JSON input: set_agent_context writes it under
 * "_agent_context" and agent_from_context reads it back. Inputs that are not objects have no place
 * for the key, so the writer leaves them alone and the reader answers Alpha.
 */
#include "tools/agent_context.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

TEST(AgentContext, ObjectInputsCarryTheCallerOthersPassUnchanged) {
    struct Case {
        Json input;
        Json want;
    };
    const Case cases[] = {
        {Json{{"expression", "1+1"}}, Json{{"expression", "1+1"}, {"_agent_context", "Beta"}}},
        // Whatever the plan wrote under the key is replaced.
        {Json{{"_agent_context", "Alpha"}, {"x", 1}}, Json{{"_agent_context", "Beta"}, {"x", 1}}},
        {Json{{"_agent_context", Json{{"name", "Alpha"}}}}, Json{{"_agent_context", "Beta"}}},
        {Json::array({1, 2}), Json::array({1, 2})},
        {Json("text"), Json("text")},
        {Json(), Json()},
    };
    // Copied, because set_agent_context changes its input in place and the table is const.
    for (auto c : cases) {
        set_agent_context(c.input, "Beta");
        EXPECT_EQ(c.input, c.want);
    }
}

TEST(AgentContext, ToolsActForAlphaUnlessTheKeyHoldsAText) {
    struct Case {
        Json input;
        std::string want;
    };
    // An empty text is still a text and comes back as "", not as Alpha.
    const Case cases[] = {
        {Json{{"_agent_context", "Beta"}}, "Beta"},
        {Json{{"_agent_context", ""}}, ""},
        {Json::object(), "Alpha"},
        {Json{{"_agent_context", 7}}, "Alpha"},
        {Json{{"_agent_context", nullptr}}, "Alpha"},
        {Json::array({Json{{"_agent_context", "Beta"}}}), "Alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_from_context(c.input), c.want) << c.input.dump();
}

}  // namespace
}  // namespace tarvenix::tools
