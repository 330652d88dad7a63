/*
 * Checks a tool backed by a stored row and a script on disk. Its name, description and schema come
 * from the constructor's values without running anything, and a schema text that cannot be used
 * gives way to a plain object schema. Executing it starts the script with the input as JSON text
 * and builds one answer from what the script wrote to both streams.
 */
#include "tools/dynamic.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class DynamicToolTest : public testing::TempHomeTest {
protected:
    // A shell script (run by bash through its extension) in a folder of the temporary home.
    std::string script(const std::string& name, const std::string& body) {
        temp_.write("scripts/" + name, body);
        return (temp_.path() / "scripts" / name).string();
    }
};

TEST_F(DynamicToolTest, AnswersFromItsRowAndFallsBackToAnObjectSchema) {
    DynamicTool tool("alpha_report_py", "Alpha - report.py", "  Makes a report. ",
                     R"({"type":"object","required":["x"]})", "/nowhere/report.py");
    EXPECT_EQ(tool.name(), "alpha_report_py");
    EXPECT_EQ(tool.description(), "  Makes a report. ");
    EXPECT_FALSE(tool.requires_approval());
    EXPECT_EQ(tool.parameters(), Json::parse(R"({"required":["x"],"type":"object"})"));

    // nested(2) gives "[[]]", so the argument is the exact nesting depth.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Empty, malformed, trailing and too deeply nested texts all end in the same fallback. Depth
    // 128 is refused while 127 is kept below, which pins the limit from both sides. A failure
    // prints the size, as the longest text has 200000 characters.
    for (std::string stored :
         {std::string(), std::string("{not json"), std::string("{\"a\":1} trailing"), nested(128), nested(100000)}) {
        EXPECT_EQ(DynamicTool("id", "n", "d", stored, "p").parameters(), Json({{"type", "object"}})) << stored.size();
    }
    // Valid JSON is kept even when it is not an object; the fallback is not a check of the
    // schema's form.
    EXPECT_EQ(DynamicTool("id", "n", "d", "[1,2]", "p").parameters(), Json::array({1, 2}));
    EXPECT_EQ(DynamicTool("id", "n", "d", nested(127), "p").parameters(), Json::parse(nested(127)));
}

TEST_F(DynamicToolTest, ComposesTheAnswerFromBothStreams) {
    struct Case {
        std::string body;
        std::string want;
    };
    // The "Stderr:" label gets a line break before it only when standard output came first. Exit
    // code 3 with output is still an answer, not an error.
    const Case cases[] = {
        {"printf 'out'; printf 'err' >&2", "out\nStderr:\nerr"},
        {"printf 'err' >&2", "Stderr:\nerr"},
        {"printf 'failed but spoke'; exit 3", "failed but spoke"},
        {"exit 0", "Custom tool executed successfully with no output."},
    };
    int n = 0;
    for (const auto& c : cases) {
        DynamicTool tool("t", "t", "", "{}", script("case" + std::to_string(n++) + ".sh", c.body));
        auto answer = tool.execute(Json::object());
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, c.want) << c.body;
    }
}

TEST_F(DynamicToolTest, ScriptGetsTheCompactInputAsItsOneArgumentInItsOwnFolder) {
    // The script prints its argument count, its first argument and its working folder. The quotes,
    // ampersand and pipe in the input would split or change the argument if a shell read it on the
    // way.
    const std::string body = R"sh(printf '%s|%s|%s' "$#" "$1" "$(pwd)")sh";
    Json input = {{"args", {"a & b", "\"q\" | c"}}, {"_agent_context", "Alpha"}};
    DynamicTool absolute("t", "t", "", "{}", script("args.sh", body));
    // canonical resolves symbolic links in the temporary path, to match the folder the child
    // prints.
    std::string want = "1|" + input.dump() + "|" + stdfs::canonical(temp_.path() / "scripts").string();

    auto answer = absolute.execute(input);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, want);

    // A path relative to the working folder still finds the script once the child has moved.
    DynamicTool relative("t", "t", "", "{}", "scripts/args.sh");
    answer = relative.execute(input);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, want);
}

// A missing file gives a failed Result that names the path as stored, whereas a script that ran
// and exited non-zero can still answer.
TEST_F(DynamicToolTest, MissingScriptIsAnError) {
    std::string path = (temp_.path() / "scripts" / "gone.py").string();
    auto answer = DynamicTool("t", "t", "", "{}", path).execute(Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Tool script not found at " + path);
}

}  // namespace
}  // namespace tarvenix::tools
