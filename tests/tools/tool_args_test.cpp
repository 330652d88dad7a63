/*
 * Checks the helpers that read arguments from a tool's JSON input, both directly and through three
 * real tools, and the builders that write tool schemas. The readers share one rule: an argument of
 * the wrong type counts as absent, and so does any argument when the input is not an object. A
 * required argument then gives an error text, an optional one gives nothing, and the agent name
 * falls back to a default.
 */
#include "tools/tool_args.h"

#include <functional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tools/agent_context.h"
#include "tools/builtin/calculator.h"
#include "tools/builtin/proxy_config.h"
#include "tools/builtin/web_search.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// Brings both kinds of result to one string: text is returned as it is, and anything else is
// reached through a pointer and dumped. The branch is chosen at compile time because a string has
// no -> to compile.
template <typename T>
std::string text(const Result<T>& r) {
    if (!r) return "error: " + r.error().message();
    if constexpr (std::is_same_v<T, std::string>)
        return *r;
    else
        return (*r)->dump();
}

TEST(ToolArguments, ErrorTextsAndTheAgentDefaultAcrossTools) {
    // The lambda holds its own shared pointer, so the tool lives as long as the case that calls
    // it.
    auto tool = [](std::shared_ptr<Tool> t) { return [t](const Json& in) { return text(t->execute(in)); }; };
    auto calculator = tool(std::make_shared<CalculatorTool>());
    auto web_search = tool(std::make_shared<WebSearchTool>(config::make_shared_config([] {
        auto c = config::Config::default_config();
        c.search_provider = "gemini";  // answers without the network
        return c;
    }())));
    auto proxy = tool(std::make_shared<ProxyConfigTool>());
    auto repo_path = [](const Json& in) { return text(required_string(in, "repo_path")); };
    auto payload = [](const Json& in) { return text(required_object(in, "payload")); };
    auto optional = [](const Json& in) {
        // Each part prints "-" when its argument is absent, so one string shows all three readers
        // at once.
        std::string out = optional_string(in, "filename").value_or("-");
        out += optional_object(in, "headers") ? " object" : " -";
        out += optional_array(in, "args") ? " array" : " -";
        return out;
    };
    auto agent = [](const Json& in) { return agent_from_context(in); };

    struct Case {
        std::function<std::string(const Json&)> read;
        Json input;
        std::string want;
    };
    // Null counts as missing, but an empty string is present and comes back empty. The array
    // holding "repo_path" is not mistaken for an object with that key. The proxy tool succeeds
    // even on plain text.
    const Case cases[] = {
        {calculator, Json("2 + 2"), "error: Missing expression string"},
        {calculator, Json{{"expression", 4}}, "error: Missing expression string"},
        {web_search, Json(42), "error: Missing query string"},
        {web_search, Json{{"query", Json::array({"x"})}}, "error: Missing query string"},
        {web_search, Json{{"query", "tide"}},
         "Integration for Gemini Search Grounding is currently in development. Simulated result for 'tide'"},
        {proxy, Json("no object"), "Proxy environments updated successfully."},
        {repo_path, Json::object(), "error: Missing 'repo_path' argument"},
        {repo_path, Json{{"repo_path", nullptr}}, "error: Missing 'repo_path' argument"},
        {repo_path, Json::array({"repo_path"}), "error: Missing 'repo_path' argument"},
        {repo_path, Json{{"repo_path", ""}}, ""},
        {payload, Json{{"payload", {{"a", 1}}}}, R"({"a":1})"},
        {payload, Json{{"payload", Json::array()}}, "error: Missing 'payload' argument"},
        {optional, Json{{"filename", "a.png"}, {"headers", Json::object()}, {"args", Json::array()}},
         "a.png object array"},
        {optional, Json{{"filename", 1}, {"headers", "x"}, {"args", Json::object()}}, "- - -"},
        {optional, Json(3), "- - -"},
        {agent, Json{{"_agent_context", "Beta"}, {"command", "ls"}}, "Beta"},
        {agent, Json{{"command", "ls"}}, "Alpha"},
        {agent, Json{{"_agent_context", 7}}, "Alpha"},
        {agent, Json("ls"), "Alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input.dump();
}

TEST(ToolSchema, KeysSortedRequiredOnlyWhenThereIsOne) {
    // Built with "operation" first, the schema still dumps "arguments" first, because object keys
    // are sorted. The item type was given no description, so none is written for it.
    auto s = schema::object({{"operation", schema::property("string", "The git operation")},
                             {"arguments", schema::array_of(schema::property("string"), "Extra arguments")}},
                            {"operation"});
    EXPECT_EQ(
        s.dump(),
        R"({"properties":{"arguments":{"description":"Extra arguments","items":{"type":"string"},"type":"array"},)"
        R"("operation":{"description":"The git operation","type":"string"}},)"
        R"("required":["operation"],"type":"object"})");
    // With no properties, "properties" is still written as an empty object, while "required" is
    // left out.
    EXPECT_EQ(schema::object(Json::object()).dump(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace tarvenix::tools
