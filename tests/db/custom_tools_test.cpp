/*
 * Checks that custom tools are saved, listed and deleted as plain rows. A save replaces the row
 * with the same id and no other, the parameter text is kept without parsing, and a row whose
 * column has the wrong type makes the listing fail as a whole.
 */
#include "db/custom_tools.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class CustomToolsTest : public testing::DbTest {};

// is_enabled is an integer and not a bool, so a test can store values such as 2, which enabled()
// counts as off.
CustomTool tool(std::string id, std::string name, int32_t is_enabled) {
    return {.id = std::move(id),
            .name = std::move(name),
            .description = "Says hello",
            .parameters_json = R"({"type":"object"})",
            .script_path = "/scripts/hello.py",
            .created_by = "User",
            .is_enabled = is_enabled};
}

TEST_F(CustomToolsTest, SaveReplacesByIdAndListShowsEveryRow) {
    EXPECT_TRUE(list_custom_tools()->empty());
    ASSERT_TRUE(save_custom_tool(tool("hello", "Hello", 1)));
    ASSERT_TRUE(save_custom_tool(tool("hello2", "Hello", 2)));  // names need not be unique
    auto off = tool("hello", "Hello", 0);
    off.parameters_json = "not json";  // stored unparsed
    ASSERT_TRUE(save_custom_tool(off));

    auto all = *list_custom_tools();
    ASSERT_EQ(all.size(), 2u);
    std::ranges::sort(all, {}, &CustomTool::id);
    EXPECT_EQ(all[0], off);
    EXPECT_FALSE(all[0].enabled());
    EXPECT_EQ(all[1].is_enabled, 2);
    EXPECT_FALSE(all[1].enabled());  // only exactly 1 counts

    ASSERT_TRUE(delete_custom_tool("hello"));
    ASSERT_TRUE(delete_custom_tool("missing"));
    EXPECT_EQ(list_custom_tools()->size(), 1u);
}

TEST_F(CustomToolsTest, AnUnreadableRowFailsTheListing) {
    ASSERT_TRUE(save_custom_tool(tool("ok", "Ok", 1)));
    // The text yes has no integer form, so SQLite stores it as TEXT in the INTEGER column.
    sql("INSERT INTO custom_tools VALUES ('bad', 'Bad', 'd', '{}', '/x', 'User', 'yes')");
    auto all = list_custom_tools();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column 6 (is_enabled) holds TEXT where INTEGER is expected");
}

}  // namespace
}  // namespace tarvenix::db
