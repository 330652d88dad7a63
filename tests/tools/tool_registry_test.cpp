#include "db/custom_tools.h"
#include "tools/tool_registry.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/db_fixture.h"
#include "fakes/fake_tool.h"
#include "json/record.h"
#include "support/log_capture.h"

namespace tarvenix::tools {
namespace {

class Named final : public Tool {
public:
    Named(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "test tool"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    bool requires_approval() const override { return false; }
    Result<std::string> execute(nlohmann::json) const override { return answer_; }

private:
    std::string name_;
    std::string answer_;
};

// One class whose objects say they are alike although their names and descriptions differ.
class Fixed final : public Tool {
public:
    Fixed(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return description_; }
    nlohmann::json parameters() const override { return {{"type", "object"}, {"required", {"a"}}}; }
    bool fixed_definition() const override { return true; }
    bool requires_approval() const override { return false; }
    Result<std::string> execute(nlohmann::json) const override { return std::string(); }

private:
    std::string name_;
    std::string description_;
};

db::CustomTool row(std::string id, std::string name, int32_t enabled, std::string description = "stored") {
    return {.id = std::move(id),
            .name = std::move(name),
            .description = std::move(description),
            .parameters_json = R"({"type":"object"})",
            .script_path = "/s/x.py",
            .created_by = "Alpha",
            .is_enabled = enabled};
}

TEST(ToolRegistry, RegisteredToolsAreFoundWithoutTheDatabaseAndReplacedByName) {
    int reads = 0;
    ToolRegistry registry([&]() -> Result<std::vector<db::CustomTool>> {
        ++reads;
        return std::vector<db::CustomTool>{row("calculator", "Shadow", 1)};
    });
    auto first = std::make_shared<Named>("calculator", "first");
    std::weak_ptr<Tool> first_weak = first;
    registry.register_tool(first);
    auto held = registry.get("calculator");  // a running step keeps its own handle
    first.reset();
    registry.register_tool(std::make_shared<Named>("calculator", "second"));

    EXPECT_EQ(*registry.get("calculator")->execute({}), "second");
    EXPECT_EQ(*held->execute({}), "first");
    held.reset();
    EXPECT_TRUE(first_weak.expired());  // the registry let go of the replaced tool
    EXPECT_EQ(reads, 0);
}

class ToolRegistryDbTest : public db::testing::DbTest {};

TEST_F(ToolRegistryDbTest, FallsBackToEnabledCustomToolsByExactId) {
    for (const auto& r : {row("report_py", "Report", 1, "Makes reports."), row("off", "Off", 0), row("two", "Two", 2),
                          row("x_id", "by_name", 1), row("Calculator", "Capital", 1)}) {
        ASSERT_TRUE(db::save_custom_tool(r));
    }
    ToolRegistry registry;
    registry.register_tool(std::make_shared<Named>("calculator", "built-in"));

    struct Case {
        std::string name;
        std::optional<std::string> description;  // of the custom tool found; none when nothing is
    };
    const Case cases[] = {
        {"report_py", "Makes reports."}, {"Calculator", "stored"},  // case-sensitive: not the registered tool
        {"REPORT_PY", std::nullopt},     {"report_py ", std::nullopt},
        {"Report", std::nullopt},  // the display name does not count
        {"by_name", std::nullopt},       {"off", std::nullopt},
        {"two", std::nullopt},           {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        auto tool = registry.get(c.name);
        if (!c.description) {
            EXPECT_EQ(tool, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(tool, nullptr) << c.name;
        EXPECT_EQ(tool->name(), c.name);
        EXPECT_EQ(tool->description(), *c.description);
        EXPECT_FALSE(tool->requires_approval());
    }
    EXPECT_EQ(*registry.get("calculator")->execute({}), "built-in");
}

TEST_F(ToolRegistryDbTest, CustomToolsAreReadAnewAtEachLookup) {
    ASSERT_TRUE(db::save_custom_tool(row("report_py", "Report", 1, "old")));
    ToolRegistry registry;

    auto first = registry.get("report_py");
    ASSERT_TRUE(db::save_custom_tool(row("report_py", "Report", 1, "new")));
    auto second = registry.get("report_py");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->description(), "old");
    EXPECT_EQ(second->description(), "new");

    ASSERT_TRUE(db::save_custom_tool(row("report_py", "Report", 0)));
    EXPECT_EQ(registry.get("report_py"), nullptr);
}

TEST_F(ToolRegistryDbTest, ABrokenDatabaseLeavesOnlyTheRegisteredTools) {
    ASSERT_TRUE(db::save_custom_tool(row("report_py", "Report", 1)));
    ToolRegistry registry;
    registry.register_tool(std::make_shared<Named>("shell", "ran"));
    // A folder where the database file should be: it cannot be opened.
    std::filesystem::remove(db::database_path());
    std::filesystem::create_directory(db::database_path());
    ASSERT_FALSE(db::list_custom_tools());

    EXPECT_EQ(*registry.get("shell")->execute({}), "ran");
    EXPECT_EQ(registry.get("report_py"), nullptr);
}

// A custom tool table of the test's own, or a broken one.
CustomToolSource table(const std::vector<db::CustomTool>* rows) {
    return [rows]() -> Result<std::vector<db::CustomTool>> {
        if (!rows) return fail("unable to open database file");
        return *rows;
    };
}

// A row whose id a registered tool holds is that tool's name already: listed once, as the
// tool that runs.
TEST(ToolRegistry, ToolDefinitionsListRegisteredToolsThenTheOtherEnabledRows) {
    std::vector<db::CustomTool> rows = {row("calculator", "Calc", 1, "stored calc"), row("off", "Off", 0),
                                        row("two", "Two", 2)};
    rows.push_back({"bad_schema", "", "unparsable", "{oops", "", "", 1});
    rows.push_back({"array_schema", "", "kept as is", "[1]", "", "", 1});
    // 200 KB of nesting would take gigabytes once pretty-printed into the planning prompt.
    rows.push_back({"deep_schema", "", "too deep", std::string(100000, '[') + std::string(100000, ']'), "", "", 1});
    ToolRegistry registry(table(&rows));
    registry.register_tool(std::make_shared<Named>("calculator", "x"));

    EXPECT_EQ(registry.tool_definitions(), nlohmann::json::parse(R"([
        {"description":"test tool","input_schema":{"type":"object"},"name":"calculator"},
        {"description":"unparsable","input_schema":{"type":"object"},"name":"bad_schema"},
        {"description":"kept as is","input_schema":[1],"name":"array_schema"},
        {"description":"too deep","input_schema":{"type":"object"},"name":"deep_schema"}])"));
    ToolRegistry broken(table(nullptr));
    broken.register_tool(std::make_shared<Named>("calculator", "x"));
    tarvenix::testing::LogCapture logs;
    EXPECT_EQ(broken.tool_definitions().size(), 1u);
    EXPECT_EQ(broken.get("two"), nullptr);
    const auto records = logs.records();
    EXPECT_EQ(std::ranges::count_if(records,
                                    [](const auto& r) {
                                        return r.level == spdlog::level::warn &&
                                               r.message ==
                                                   "Failed to read the custom tools: unable to open database file";
                                    }),
              2)
        << logs.text();

    // The planning prompt's text of the list, made without the list's tree, is its pretty form.
    registry.register_tool(testing::FakeTool::answering(
        "quoted \"name\"", "x", {{"type", "object"}, {"properties", {{"q", {{"description", "line\nend \x01"}}}}}}));
    EXPECT_EQ(registry.tool_definitions_text(), json::write_pretty(registry.tool_definitions()));
    EXPECT_EQ(broken.tool_definitions_text(), json::write_pretty(broken.tool_definitions()));
    EXPECT_EQ(ToolRegistry(table(nullptr)).tool_definitions_text(), "[]");
}

// What is kept of a fixed class's definition is its text under the name and description it
// was written with; a tool of no fixed definition is written anew each time.
TEST(ToolRegistry, DefinitionsTextFollowsEachToolAsItIsNow) {
    auto changing = testing::FakeTool::answering("changing", "x");
    struct Case {
        std::string name;
        std::string description;
        std::string changing_description;
    };
    for (const auto& c : std::initializer_list<Case>{{"one", "first", "before"},
                                                     {"one", "first", "after"},
                                                     {"two", "first", "after"},
                                                     {"two", "second \"quoted\"", "after\n"}}) {
        ToolRegistry registry(table(nullptr));
        registry.register_tool(std::make_shared<Fixed>(c.name, c.description));
        changing->set_description(c.changing_description);
        registry.register_tool(changing);
        EXPECT_EQ(registry.tool_definitions_text(), json::write_pretty(registry.tool_definitions()))
            << c.name << " " << c.description << " " << c.changing_description;
    }
}

// Turns run at once, each with a registry of its own, and share what is kept of the fixed
// classes, also while one turn's tool of a class replaces another's under a new name.
TEST(ToolRegistry, DefinitionsTextOfTurnsAtOnce) {
    const std::vector<db::CustomTool> none;
    std::vector<std::thread> turns;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        turns.emplace_back([t, &wrong, &none] {
            for (int i = 0; i < 200; ++i) {
                ToolRegistry registry(table(&none));
                registry.register_tool(std::make_shared<Fixed>((t + i) % 2 ? "one" : "two", "alike"));
                if (registry.tool_definitions_text() != json::write_pretty(registry.tool_definitions())) ++wrong;
            }
        });
    }
    for (auto& turn : turns) turn.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ToolRegistry, ExecuteToolChecksTheSchemaThenAddsTheCallingAgent) {
    using nlohmann::json;
    using testing::FakeTool;
    std::vector<db::CustomTool> rows;
    ToolRegistry registry(table(&rows));
    auto strict = FakeTool::answering("strict", "ok", json::parse(R"({"type":"object","additionalProperties":false,
        "required":["a"],"properties":{"a":{"type":"string"},"n":{"type":"integer","enum":[1,2]}}})"));
    auto any = FakeTool::answering("any", "ok", json::object());
    registry.register_tool(strict);
    registry.register_tool(any);
    registry.register_tool(FakeTool::answering("bad_schema", "never", json{{"type", "nosuch"}}));
    registry.register_tool(FakeTool::failing("broken", "disk full"));

    struct Case {
        std::string tool;
        json input;
        std::string want;  // result text, or "error: " and the message
    };
    std::vector<Case> cases = {
        {"missing", json::object(), "error: Tool not found: missing"},
        {"", json::object(), "error: Tool not found: "},
        {"strict", json::object(), "error: Invalid input for tool strict: [\"Missing required property 'a'.\"]"},
        {"strict", json{{"a", 1}, {"n", 3}},
         "error: Invalid input for tool strict: [\"Value type not permitted by 'type' constraint.\", "
         "\"Failed to validate against schema associated with property name 'a'.\", "
         "\"Failed to match against any enum values.\", "
         "\"Failed to validate against schema associated with property name 'n'.\"]"},
        {"bad_schema", json::object(), "error: Invalid tool schema: Unrecognised JSON type name 'nosuch'"},
        {"broken", json::object(), "error: disk full"},
        {"strict", json{{"a", "x"}}, "ok"},
        {"any", json{{"_agent_context", "Other"}}, "ok"},
        {"any", json::array({1}), "ok"},
    };
    for (const auto& c : cases) {
        auto got = registry.execute_tool(c.tool, c.input, "Beta");
        EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.tool << " " << c.input.dump();
    }
    // Only the inputs that passed reached the tools. The calling agent's name came in after
    // the check (a schema forbidding unlisted members let it through) and replaced the
    // planned one; an array went through as it was.
    EXPECT_EQ(strict->inputs(), std::vector<json>{json({{"a", "x"}, {"_agent_context", "Beta"}})});
    EXPECT_EQ(any->inputs(), (std::vector<json>{json{{"_agent_context", "Beta"}}, json::array({1})}));
}

TEST(ToolRegistry, SchemasFollowTheDraftTheyName) {
    using nlohmann::json;
    using testing::FakeTool;
    std::vector<db::CustomTool> rows;
    ToolRegistry registry(table(&rows));
    // Draft 4 reads exclusiveMaximum as a flag on maximum; draft 6 and 7 as a bound of its own.
    auto bounded = [](const char* draft, json exclusive) {
        json schema = {{"type", "object"},
                       {"properties", {{"n", {{"type", "number"}, {"maximum", 3}, {"exclusiveMaximum", exclusive}}}}}};
        if (*draft) schema["$schema"] = draft;
        return schema;
    };
    registry.register_tool(FakeTool::answering("d4", "ok", bounded("http://json-schema.org/draft-04/schema#", true)));
    registry.register_tool(FakeTool::answering("d6", "ok", bounded("http://json-schema.org/draft-06/schema#", 5)));
    registry.register_tool(FakeTool::answering("d7", "ok", bounded("", 5)));
    registry.register_tool(FakeTool::answering("d7_flag", "ok", bounded("", true)));

    EXPECT_FALSE(registry.execute_tool("d4", json{{"n", 3}}, "A"));
    EXPECT_TRUE(registry.execute_tool("d4", json{{"n", 2.5}}, "A"));
    EXPECT_TRUE(registry.execute_tool("d6", json{{"n", 3}}, "A"));
    EXPECT_TRUE(registry.execute_tool("d7", json{{"n", 3}}, "A"));
    EXPECT_FALSE(registry.execute_tool("d7", json{{"n", 4}}, "A"));
    // A draft-4 form under draft 7 is no schema at all.
    auto flag = registry.execute_tool("d7_flag", json{{"n", 1}}, "A");
    ASSERT_FALSE(flag);
    EXPECT_TRUE(flag.error().message().starts_with("Invalid tool schema: ")) << flag.error().message();
}

}  // namespace
}  // namespace tarvenix::tools
