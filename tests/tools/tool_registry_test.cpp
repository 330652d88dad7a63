#include "tools/tool_registry.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/db_fixture.h"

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

}  // namespace
}  // namespace tarvenix::tools
