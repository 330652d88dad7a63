/*
 * Checks what a registry holds once register_builtin_tools has filled it, first with the built-ins
 * alone and then with custom tools beside them. Tools are only looked up and described here, never
 * executed. The first tests use a registry with an empty custom tool source, while the last two
 * store rows in a database under a temporary home. Name clashes are the main concern: a custom
 * tool may take over a built-in's name, yet each name must be listed once and the event callback
 * must stay the built-in one.
 */
#include "db/custom_tools.h"
#include "tools/builtin_set.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "db/database.h"
#include "fakes/fake_tool.h"
#include "json/record.h"
#include "support/temp_home.h"
#include "tools/builtin_names.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// The source succeeds with no rows, so lookups and the definitions list depend only on what a test
// registers.
ToolRegistry empty_registry() {
    return ToolRegistry([]() -> Result<std::vector<db::CustomTool>> { return std::vector<db::CustomTool>{}; });
}

// The second dependency is null, which is enough here because these tests read names, descriptions
// and schemas and run nothing.
BuiltinToolDeps deps() { return {config::make_shared_config(config::Config::default_config()), nullptr}; }

TEST(BuiltinSet, RegistersEveryBuiltInToolUnderItsFixedIdentity) {
    auto registry = empty_registry();
    register_builtin_tools(registry, deps());
    for (const auto& b : builtin::kAll) {
        auto tool = registry.get(b.name);
        ASSERT_NE(tool, nullptr) << b.name;
        EXPECT_EQ(tool->name(), b.name);
        EXPECT_EQ(tool->description(), b.description) << b.name;
        EXPECT_EQ(tool->requires_approval(), b.requires_approval) << b.name;
    }
    // The loop shows that each table entry is registered; equal sizes then show that nothing
    // outside the table is.
    EXPECT_EQ(registry.tool_definitions().size(), builtin::kAll.size());
}

// The schemas the model reads, key for key.
TEST(BuiltinSet, SchemasOfTheProcessAndFileTools) {
    struct Case {
        std::string_view tool;
        std::string_view schema;
    };
    // The comparison is on the dumped text. Object keys come out sorted, so "content" precedes
    // "path" under "properties", but arrays keep their order, so "required" must list "path"
    // before "content". The screenshot schema has no "required" key at all, since its one argument
    // is optional.
    const Case cases[] = {
        {"shell",
         R"({"properties":{"command":{"description":"The command string to execute.","type":"string"}},"required":["command"],"type":"object"})"},
        {"file_read",
         R"({"properties":{"path":{"description":"Absolute or relative path to the file.","type":"string"}},"required":["path"],"type":"object"})"},
        {"file_write",
         R"({"properties":{"content":{"description":"Text content to write.","type":"string"},"path":{"description":"Target file path.","type":"string"}},"required":["path","content"],"type":"object"})"},
        {"image_info",
         R"({"properties":{"path":{"description":"Local path of target image.","type":"string"}},"required":["path"],"type":"object"})"},
        {"screenshot",
         R"({"properties":{"filename":{"description":"Name of output file (default 'screenshot.png').","type":"string"}},"type":"object"})"},
        {"git_operations",
         R"({"properties":{"arguments":{"description":"Additional command line arguments.","items":{"type":"string"},"type":"array"},"operation":{"enum":["clone","status","commit","push","pull","checkout"],"type":"string"},"repo_path":{"description":"Local workspace path of the repository.","type":"string"}},"required":["operation","repo_path"],"type":"object"})"},
    };
    auto registry = empty_registry();
    register_builtin_tools(registry, deps());
    for (const auto& c : cases) {
        auto tool = registry.get(c.tool);
        ASSERT_NE(tool, nullptr) << c.tool;
        EXPECT_EQ(tool->parameters().dump(), c.schema) << c.tool;
    }
}

// The planning prompt's list of every turn is the pretty form of the definitions, also once
// each class's text is kept, and beside a custom tool that took a built-in's name.
TEST(BuiltinSet, DefinitionsTextStaysThePrettyListFromTurnToTurn) {
    // Turn 0 has built-ins only, turn 1 puts a custom shell in the built-in's place, and turn 2
    // goes back to built-ins. The last turn would fail if text from the custom shell were still
    // served under that name.
    for (int turn = 0; turn < 3; ++turn) {
        auto registry = empty_registry();
        std::vector<std::shared_ptr<Tool>> custom;
        if (turn == 1) custom.push_back(testing::FakeTool::answering("shell", "custom shell"));
        register_builtin_tools(registry, deps(), custom);
        EXPECT_EQ(registry.tool_definitions_text(), json::write_pretty(registry.tool_definitions())) << turn;
    }
}

// A custom tool named like a built-in replaces it; event_callback, registered last, stays.
TEST(BuiltinSet, CustomToolsGoInBeforeTheEventCallback) {
    auto shell = testing::FakeTool::answering("shell", "custom shell");
    auto callback = testing::FakeTool::answering("event_callback", "custom callback");
    auto registry = empty_registry();
    register_builtin_tools(registry, deps(), {shell, callback});
    // Comparing the handles shows which object won, which the name alone could not tell.
    EXPECT_EQ(registry.get("shell"), shell);
    EXPECT_NE(registry.get("event_callback"), callback);
    EXPECT_EQ(registry.get("event_callback")->description(), builtin::kEventCallback.description);
}

// Needs a temporary home set up by the caller, as it creates the database and writes rows to it.
// It returns void because the ASSERT macros leave the function with a plain return; a failure here
// ends this helper but not the calling test.
void store_custom_tools() {
    ASSERT_TRUE(db::init_database());
    for (auto [id, enabled] : {std::pair{"off", 0}, std::pair{"on", 1}, std::pair{"two", 2}, std::pair{"shell", 1}}) {
        db::CustomTool row;
        row.id = id;
        row.name = std::string("Tool ") + id;
        row.description = std::string("custom ") + id;
        row.parameters_json = "{}";
        row.script_path = "/bin/true";
        row.is_enabled = enabled;
        ASSERT_TRUE(db::save_custom_tool(row));
    }
}

// Enabled means exactly 1: the row "two" holds 2 and is left out just like "off" with 0. The row
// "shell" is built although a built-in has that name, because clashes are settled at registration.
TEST(BuiltinSet, OnlyCustomToolsEnabledWithOneAreBuilt) {
    testing::TempHome home;
    EXPECT_TRUE(enabled_custom_tools().empty());  // no database yet: none, no failure
    store_custom_tools();
    std::set<std::string> names;
    for (const auto& tool : enabled_custom_tools()) names.insert(std::string(tool->name()));
    EXPECT_EQ(names, (std::set<std::string>{"on", "shell"}));
}

// The registry of a chat run: the enabled custom tools are registered and also in the table
// the list reads; the model must see each name once, as the tool that runs under it.
TEST(BuiltinSet, TheModelSeesEachToolOfAChatRunOnce) {
    testing::TempHome home;
    store_custom_tools();
    // Built without a source of its own, unlike empty_registry, so the list also reads the stored
    // rows.
    ToolRegistry registry;
    register_builtin_tools(registry, deps(), enabled_custom_tools());
    std::map<std::string, std::string> listed;
    for (const auto& d : registry.tool_definitions()) {
        auto name = d["name"].get<std::string>();
        // emplace keeps the first entry and reports false for a name already there, so a second
        // listing fails here instead of overwriting the first.
        EXPECT_TRUE(listed.emplace(name, d["description"].get<std::string>()).second) << name << " listed twice";
    }
    // Of the four stored rows only "on" adds a name: "shell" takes the built-in's place, and "off"
    // and "two" are not enabled.
    EXPECT_EQ(listed.size(), builtin::kAll.size() + 1);
    EXPECT_EQ(listed["on"], "custom on");
    EXPECT_EQ(listed["shell"], "custom shell");
    EXPECT_FALSE(listed.contains("off"));
}

}  // namespace
}  // namespace tarvenix::tools
