#include "tools/tool_registry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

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

// A custom tool table that the test edits, and that counts how often it was read.
struct FakeTable {
    std::vector<CustomToolRecord> rows;
    bool broken = false;
    int reads = 0;

    CustomToolSource source() {
        return [this]() -> Result<std::vector<CustomToolRecord>> {
            ++reads;
            if (broken) return fail("unable to open database file");
            return rows;
        };
    }
};

CustomToolRecord row(std::string id, std::string name, int enabled, std::string description = "stored") {
    return {std::move(id), std::move(name), std::move(description), R"({"type":"object"})", "/s/x.py", "Alpha", enabled};
}

TEST(ToolRegistry, RegisteringANameAgainReplacesTheTool) {
    FakeTable table;
    ToolRegistry registry(table.source());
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
    EXPECT_EQ(table.reads, 0);
}

TEST(ToolRegistry, FallsBackToEnabledCustomToolsByExactId) {
    FakeTable table;
    table.rows = {row("report_py", "Report", 1, "Makes reports."), row("off", "Off", 0), row("two", "Two", 2),
                  row("x_id", "by_name", 1), row("Calculator", "Capital", 1), row("calculator", "Shadowed", 1)};
    ToolRegistry registry(table.source());
    registry.register_tool(std::make_shared<Named>("calculator", "built-in"));

    struct Case {
        std::string name;
        std::optional<std::string> description;  // of the DynamicTool found, none when nothing is
    };
    const Case cases[] = {
        {"report_py", "Makes reports."},
        {"Calculator", "stored"},  // case-sensitive: not the registered tool
        {"REPORT_PY", std::nullopt},
        {"report_py ", std::nullopt},
        {"Report", std::nullopt},  // the display name does not count
        {"by_name", std::nullopt},
        {"off", std::nullopt},
        {"two", std::nullopt},
        {"missing", std::nullopt},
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

    // A registered name never reaches the database, even when a custom tool shares it.
    int reads = table.reads;
    EXPECT_EQ(*registry.get("calculator")->execute({}), "built-in");
    EXPECT_EQ(table.reads, reads);
}

TEST(ToolRegistry, CustomToolsAreReadAnewAtEachLookup) {
    FakeTable table;
    table.rows = {row("report_py", "Report", 1, "old")};
    ToolRegistry registry(table.source());

    auto first = registry.get("report_py");
    table.rows[0].description = "new";
    auto second = registry.get("report_py");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->description(), "old");
    EXPECT_EQ(second->description(), "new");

    table.rows[0].is_enabled = 0;
    EXPECT_EQ(registry.get("report_py"), nullptr);
}

TEST(ToolRegistry, ABrokenDatabaseLeavesOnlyTheRegisteredTools) {
    FakeTable table;
    table.rows = {row("report_py", "Report", 1)};
    table.broken = true;
    ToolRegistry registry(table.source());
    registry.register_tool(std::make_shared<Named>("shell", "ran"));

    EXPECT_EQ(*registry.get("shell")->execute({}), "ran");
    EXPECT_EQ(registry.get("report_py"), nullptr);
}

}  // namespace
}  // namespace tarvenix::tools
