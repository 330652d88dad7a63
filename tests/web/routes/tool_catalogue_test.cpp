/*
 * Checks the tool list served at /api/tools: a fixed block of built-in tools, followed by the rows
 * of the custom tool table. Each test changes the table, through db::save_custom_tool or plain
 * SQL, and compares the whole body with a text put together by with_custom. Trouble with the table
 * shortens the custom part and leaves the status at 200.
 */
#include "web/routes/tool_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/paths.h"
#include "db/custom_tools.h"
#include "db/db_fixture.h"
#include "support/log_capture.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using testing::make_request;

// A fragment without the outer braces, which with_custom adds. The order of the entries and of
// their keys is part of the comparison, so a change to a built-in tool's text or place has to be
// repeated here.
constexpr std::string_view kBuiltIn =
    R"("built_in":[)"
    R"({"description":"Perform mathematical calculations. Input schema: expression (string).","name":"calculator","type":"built_in"},)"
    R"({"description":"Search the web for current events or general information.","name":"web_search","type":"built_in"},)"
    R"({"description":"Execute a terminal shell command.","name":"shell","type":"built_in"},)"
    R"({"description":"Read content from files.","name":"file_read","type":"built_in"},)"
    R"({"description":"Create or write content to files.","name":"file_write","type":"built_in"},)"
    R"({"description":"Perform common Git tasks.","name":"git_operations","type":"built_in"},)"
    R"({"description":"Browse websites or extract page contents.","name":"browser","type":"built_in"},)"
    R"({"description":"Make raw HTTP requests.","name":"http_request","type":"built_in"},)"
    R"({"description":"Save code scripts in agent scripting folder.","name":"save_agent_script","type":"built_in"},)"
    R"({"description":"Execute a saved script in agent folder.","name":"run_agent_script","type":"built_in"},)"
    R"({"description":"Access your decrypted credentials by name.","name":"retrieve_credential","type":"built_in"}])";

class ToolCatalogue : public db::testing::DbTest {
protected:
    // Builds a new router for each request, so a later get sees the table as it is then and not a
    // list kept from before.
    Response get() {
        Router router(testing::make_test_state(), route_table(), StaticFiles(temp_.path() / "static"));
        Request request = make_request("GET", "/api/tools");
        return router.handle(request);
    }
    // Takes the custom entries already joined by commas; an empty text gives "custom":[].
    static std::string with_custom(std::string_view custom) {
        return "{" + std::string(kBuiltIn) + R"(,"custom":[)" + std::string(custom) + "]}";
    }
};

TEST_F(ToolCatalogue, TheFixedBuiltInsComeFirstThenEveryCustomToolInTableOrder) {
    Response empty = get();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, with_custom(""));

    // The ids zz, aa, mm are saved out of alphabetical order, so an answer sorted by id or by name
    // would fail. The last value is is_enabled, and just 1 counts as enabled: 0 and 2 both come
    // out as false, without the row being dropped.
    for (const auto& tool : {
             db::CustomTool{"zz", "Off", "disabled", R"({"type": "object"})", "/s/off.sh", "User", 0},
             db::CustomTool{"aa", "On", "enabled", "{}", "/s/on.py", "Agent", 1},
             db::CustomTool{"mm", "Two", "only 1 is enabled", "not json", "", "", 2},
         }) {
        ASSERT_TRUE(db::save_custom_tool(tool));
    }
    // parameters_json is sent as a JSON string and not as a nested object: quotes inside it are
    // escaped, and "not json" passes unchanged.
    EXPECT_EQ(get().body,
              with_custom(R"({"created_by":"User","description":"disabled","id":"zz","is_enabled":false,"name":"Off",)"
                          R"("parameters_json":"{\"type\": \"object\"}","script_path":"/s/off.sh","type":"custom"},)"
                          R"({"created_by":"Agent","description":"enabled","id":"aa","is_enabled":true,"name":"On",)"
                          R"("parameters_json":"{}","script_path":"/s/on.py","type":"custom"},)"
                          R"({"created_by":"","description":"only 1 is enabled","id":"mm","is_enabled":false,)"
                          R"("name":"Two","parameters_json":"not json","script_path":"","type":"custom"})"));
}

// The catalogue has no failure answer: what cannot be read is left out.
TEST_F(ToolCatalogue, AnUnreadableCustomTableStillListsTheBuiltIns) {
    sql("DROP TABLE custom_tools");
    {
        // Captures the log for this block only. The warning is the one trace of the failure, since
        // the body looks the same as with an empty table.
        tarvenix::testing::LogCapture logs;
        EXPECT_EQ(get().body, with_custom(""));
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to read the custom tools: no such table"))
            << logs.text();
    }

    // Columns without types, keys or constraints let the next insert put in a value that saving a
    // tool would not produce.
    sql("CREATE TABLE custom_tools (id, name, description, parameters_json, script_path, created_by, is_enabled)");
    // The x'..' literal is a blob in the parameters_json column. The other fields are ordinary, so
    // it is this one value that keeps the tool out of the list.
    sql("INSERT INTO custom_tools VALUES ('t', 'n', 'd', x'7b7d', 'p', 'c', 1)");
    Response blob = get();
    EXPECT_EQ(blob.status, 200);
    EXPECT_EQ(blob.body, with_custom(""));
}

}  // namespace
}  // namespace tarvenix::web
