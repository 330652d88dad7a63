/*
 * Drives the save and run tools for agent scripts with real files, database rows and child
 * processes under a temporary home. A save writes the file into the agent's scripts folder and
 * stores a custom tool row, whose id a ToolRegistry can then call; a run starts the same file
 * directly. The fixture's helpers build the JSON input, with the agent's name put in by
 * set_agent_context, and the tests compare the answers, the files and the rows. PATH decides which
 * interpreter starts, so it is replaced for a test and put back afterwards.
 */
#include "tools/builtin/agent_scripts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "db/custom_tools.h"
#include "db/database.h"
#include "db/db_fixture.h"
#include "platform/env.h"
#include "tools/agent_context.h"
#include "tools/tool_registry.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
namespace env = platform::env;

// Spaces and key order count here: the row's parameters_json is compared with this as text, not as
// parsed JSON.
constexpr std::string_view kStoredSchema =
    R"({"type": "object", "properties": {"args": {"type": "array", "items": {"type": "string"}}}, "required": []})";

// A script that shows how it was called: its argument count, its arguments and its folder.
constexpr std::string_view kShowCall = R"sh(printf '%s|' "$#" "$@"; printf '%s' "$(pwd)")sh";

// PATH starts with a folder of interpreters: `python` and `python3` run their script with sh
// and set RAN_BY to their name, so these tests need no Python. bash and sh are the system's.
class AgentScriptsTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        saved_path_ = env::get("PATH");
        interpreters({{"python", sh_as("python")}, {"python3", sh_as("python3")}});
    }
    void TearDown() override {
        if (saved_path_) env::set("PATH", *saved_path_);
    }

    static std::string sh_as(const std::string& name) {
        return "#!/bin/sh\nexport RAN_BY=" + name + "\nexec /bin/sh \"$@\"\n";
    }
    // A program with this body is found on PATH, but starting it fails because the interpreter on
    // its first line does not exist.
    static constexpr std::string_view kCannotStart = "#!/no/such/interpreter\n";

    // Makes a new folder on each call (bin1, bin2, ...) and points PATH at it, so a later set does
    // not inherit programs from an earlier one. The system folders come after it, which keeps bash
    // and sh within reach.
    void interpreters(const std::vector<std::pair<std::string, std::string>>& programs) {
        stdfs::path bin = temp_.path() / ("bin" + std::to_string(++folders_));
        stdfs::create_directories(bin);
        for (const auto& [name, body] : programs) {
            // temp_.write takes a path relative to the temporary folder, hence only the last part
            // of bin.
            temp_.write(bin.filename() / name, body);
            stdfs::permissions(bin / name, stdfs::perms::owner_all);
        }
        env::set("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // Only builds the path and creates nothing, so it also serves to check that a file or folder
    // is absent.
    stdfs::path scripts(const std::string& agent = "Alpha") const {
        return temp_.home() / "agents" / agent / "scripts";
    }

    // With nullopt the key is left out, which is not the same as an empty name: without the key
    // the agent is Alpha, while "" is refused.
    static Json with_agent(Json input, const std::optional<std::string>& agent) {
        if (agent) set_agent_context(input, *agent);
        return input;
    }
    static Result<std::string> save(const std::string& filename, std::string_view code,
                                    const std::optional<std::string>& agent = "Alpha") {
        return SaveAgentScriptTool().execute(with_agent({{"filename", filename}, {"code", code}}, agent));
    }
    // Null args leave the key out of the input, so the default is a call without arguments rather
    // than one with a null in it.
    static Result<std::string> run(const std::string& filename, Json args = nullptr,
                                   const std::optional<std::string>& agent = "Alpha") {
        Json input = {{"filename", filename}};
        if (!args.is_null()) input["args"] = std::move(args);
        return RunAgentScriptTool().execute(with_agent(std::move(input), agent));
    }

    // A failed listing is recorded as a test failure and gives an empty list; at(0) on that throws
    // instead of reading past the end.
    static std::vector<db::CustomTool> rows() {
        auto all = db::list_custom_tools();
        EXPECT_TRUE(all) << all.error().message();
        return all ? *all : std::vector<db::CustomTool>{};
    }

private:
    // PATH as it was before the test, or nullopt when it was not set.
    std::optional<std::string> saved_path_;
    // Number of interpreter folders made so far; it names the next one.
    int folders_ = 0;
};

TEST_F(AgentScriptsTest, ToolsAnswerTheirFixedIdentityAndSchemas) {
    SaveAgentScriptTool save_tool;
    RunAgentScriptTool run_tool;
    EXPECT_EQ(save_tool.name(), builtin::kSaveAgentScript.name);
    EXPECT_EQ(save_tool.description(), builtin::kSaveAgentScript.description);
    EXPECT_FALSE(save_tool.requires_approval());
    EXPECT_EQ(run_tool.name(), builtin::kRunAgentScript.name);
    EXPECT_EQ(run_tool.description(), builtin::kRunAgentScript.description);
    EXPECT_FALSE(run_tool.requires_approval());
    // The dump sorts object keys but keeps arrays in order: "code" comes before "filename" under
    // "properties", yet "required" still lists "filename" first.
    EXPECT_EQ(save_tool.parameters().dump(),
              R"({"properties":{"code":{"description":"The raw code contents of the script.","type":"string"},)"
              R"("filename":{"description":"e.g. process_data.py","type":"string"}},"required":["filename","code"],)"
              R"("type":"object"})");
    EXPECT_EQ(run_tool.parameters().dump(),
              R"({"properties":{"args":{"description":"Optional array of string arguments to pass to the script.",)"
              R"("items":{"type":"string"},"type":"array"},"filename":{"description":"e.g. process_data.py",)"
              R"("type":"string"}},"required":["filename"],"type":"object"})");
}

// The whole road of a saved script: the file, its row, then a call by its id through a
// registry that does not hold it, with the input as one compact JSON argument.
TEST_F(AgentScriptsTest, SavedScriptIsACustomToolThatGetsItsInputAsOneJsonArgument) {
    const stdfs::path path = scripts() / "process_data.py";
    auto saved = save("process_data.py", kShowCall);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, "Script successfully saved to " + path.string() +
                          " and registered as custom tool 'alpha_process_data_py'");
    EXPECT_EQ(temp_.read(path.lexically_relative(temp_.path())), kShowCall);

    // A space added to or lost from the constant fails here, before the longer comparison of rows.
    ASSERT_EQ(kStoredSchema.size(), 106u);
    const db::CustomTool want{
        .id = "alpha_process_data_py",
        .name = "Alpha - process_data.py",
        .description = "Agent-created script tool. Runs process_data.py from agent scripts sandbox.",
        .parameters_json = std::string(kStoredSchema),
        .script_path = path.string(),
        .created_by = "Alpha",
        .is_enabled = 1};
    EXPECT_EQ(rows(), std::vector<db::CustomTool>{want});

    // Created owner-only, the missing parents too.
    for (const stdfs::path& dir : {temp_.home() / "agents", temp_.home() / "agents" / "Alpha", scripts()}) {
        // The mask keeps the read, write and execute bits of owner, group and others, so the mode
        // must be exactly 0700.
        EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << dir;
    }

    ToolRegistry registry;
    auto tool = registry.get("alpha_process_data_py");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->description(), want.description);
    // The id is the only key; the display name finds nothing.
    EXPECT_EQ(registry.get("Alpha - process_data.py"), nullptr);
    // The script's pwd can print the folder with links resolved when the temporary path goes
    // through one, so the expected folder is resolved too.
    const std::string folder = stdfs::canonical(scripts()).string();
    // The script belongs to Alpha but Beta calls it: the folder stays Alpha's, and the caller
    // shows up only inside the JSON. The count is 1 because the whole input is one argument, and
    // sorted keys put "_agent_context" before "args".
    auto answer = registry.execute_tool("alpha_process_data_py", {{"args", {"a & b", "\"q\" | c"}}}, "Beta");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, R"(1|{"_agent_context":"Beta","args":["a & b","\"q\" | c"]}|)" + folder);

    // The same file through run_agent_script gets the texts of `args` one by one.
    auto ran = run("process_data.py", {"x & y", 7, true, "$(touch pwned) ;|", nullptr});
    ASSERT_TRUE(ran) << ran.error().message();
    // Of the five values only the two texts are passed on; 7, true and null are dropped, so the
    // count is 2. The second text ends in a bar of its own and printf adds another, hence the two
    // bars before the folder.
    EXPECT_EQ(*ran, "Stdout:\n2|x & y|$(touch pwned) ;||" + folder);
    EXPECT_FALSE(stdfs::exists(scripts() / "pwned"));
    // An args value that is not an array counts as no arguments and is not an error.
    ran = run("process_data.py", "not a list");
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(*ran, "Stdout:\n0|" + folder);
}

TEST_F(AgentScriptsTest, SavingAgainReplacesTheRowByItsId) {
    ASSERT_TRUE(save("a.py", "first"));
    auto row = rows().at(0);
    row.is_enabled = 0;
    // Stores the row as disabled, so that the next save has something to reset.
    ASSERT_TRUE(db::save_custom_tool(row));
    ASSERT_TRUE(save("a.py", "second"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].is_enabled, 1);  // enabled again
    // The home is the .tarvenix folder inside the temporary one, so this is scripts() / "a.py" as
    // a relative path.
    EXPECT_EQ(temp_.read(stdfs::path(".tarvenix/agents/Alpha/scripts/a.py")), "second");

    // "." and "_" give the same id: the row follows the later file, the earlier one stays.
    ASSERT_TRUE(save("a_py", "third"));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "alpha_a_py");
    EXPECT_EQ(all[0].name, "Alpha - a_py");
    EXPECT_EQ(all[0].script_path, (scripts() / "a_py").string());
    EXPECT_TRUE(stdfs::exists(scripts() / "a.py"));

    // Full Unicode lower-casing of the agent's part, the name kept as it is.
    auto saved = save("t.sh", "", "ΩMEGA");
    ASSERT_TRUE(saved) << saved.error().message();
    // Searched for with its quotes, so a longer id that merely contains this one would not match.
    EXPECT_NE(saved->find("'ωmega_t_sh'"), std::string::npos) << *saved;
    EXPECT_TRUE(stdfs::exists(scripts("ΩMEGA") / "t.sh"));
}

// Nothing outside the agent's folder is written or run, and no row is stored.
TEST_F(AgentScriptsTest, FileNamesThatLeaveTheFolderAreRefusedByBothTools) {
    const std::string outside = (temp_.path() / "outside.py").string();
    temp_.write("outside.py", "touch ran_outside");
    // Creates Alpha's scripts folder, which must exist before links can be placed in it.
    ASSERT_TRUE(agent_scripts_dir("Alpha"));
    // link.py looks like a plain file name and only its target lies outside, so a check of the
    // name's text alone would let it pass.
    stdfs::create_symlink(outside, scripts() / "link.py");
    stdfs::create_directory_symlink(temp_.path(), scripts() / "up");

    // Joining a folder with an absolute path drops the folder, so the absolute name would land
    // outside. "sub/x.py" stays inside but is refused as well: a name has to be a single part. The
    // name with a NUL is built with its length of 5, or the string would end after "x".
    const std::string names[] = {
        "../escape.py", "../../agents/Beta/scripts/x.py", "sub/x.py", outside,         "/", "", ".",
        "..",           std::string("x\0.py", 5),         "link.py",  "up/outside.py", "./"};
    for (const auto& name : names) {
        auto saved = save(name, "touch written");
        ASSERT_FALSE(saved) << name;
        EXPECT_EQ(saved.error().message(), "Path traversal detected") << name;
        auto ran = run(name);
        ASSERT_FALSE(ran) << name;
        EXPECT_EQ(ran.error().message(), "Path traversal detected") << name;
    }
    // Three of the names lead to this file: its absolute path, link.py and up/outside.py. Its
    // unchanged text shows that no save wrote through them.
    EXPECT_EQ(temp_.read("outside.py"), "touch ran_outside");
    // Running outside.py would leave ran_outside in the working folder, so both likely folders are
    // checked.
    EXPECT_FALSE(stdfs::exists(temp_.path() / "ran_outside"));
    EXPECT_FALSE(stdfs::exists(scripts() / "ran_outside"));
    EXPECT_FALSE(stdfs::exists(temp_.home() / "agents" / "escape.py"));
    EXPECT_FALSE(stdfs::exists(temp_.home() / "agents" / "Beta"));
    EXPECT_TRUE(rows().empty());
}

// A saved script must never stand in for a built-in tool, which a custom tool of the same id
// would replace in the daemon's registry.
TEST_F(AgentScriptsTest, IdsOfBuiltInToolsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string agent;
        std::string filename;
        std::string id;
    };
    // The id is the agent's name in lower case, an underscore and the file name: "File" and "read"
    // give file_read. Capitals in the agent's name therefore do not get past the check.
    const Case cases[] = {
        {"retrieve", "credential", "retrieve_credential"},
        {"File", "read", "file_read"},
        {"web", "search", "web_search"},
        {"EVENT", "callback", "event_callback"},
        {"memory", "store", "memory_store"},
    };
    for (const auto& c : cases) {
        auto saved = save(c.filename, "echo replaced", c.agent);
        ASSERT_FALSE(saved) << c.id;
        EXPECT_EQ(saved.error().message(),
                  "Cannot register the script as custom tool '" + c.id + "': a built-in tool has that name");
        EXPECT_FALSE(stdfs::exists(scripts(c.agent) / c.filename)) << c.id;
    }
    EXPECT_TRUE(rows().empty());
}

// The calling agent names a folder: it passes the agent-name rule, and without it the agent
// is Alpha.
TEST_F(AgentScriptsTest, EachAgentHasItsOwnFolder) {
    struct Case {
        std::string agent;
        std::string error;
    };
    // A name made only of blanks counts as empty.
    const Case refused[] = {
        {"../Beta", "Invalid characters in agent name"}, {"..", "Invalid characters in agent name"},
        {"a/b", "Invalid characters in agent name"},     {"", "Agent name cannot be empty"},
        {" \t", "Agent name cannot be empty"},
    };
    for (const auto& c : refused) {
        auto saved = save("x.sh", "echo hi", c.agent);
        ASSERT_FALSE(saved) << c.agent;
        EXPECT_EQ(saved.error().message(), c.error);
        auto ran = run("x.sh", nullptr, c.agent);
        ASSERT_FALSE(ran) << c.agent;
        EXPECT_EQ(ran.error().message(), c.error);
    }
    // Even the agents folder is missing, so the name is checked before any folder is made.
    // "../Beta" joined to that folder would have ended up as Beta directly in the home.
    EXPECT_FALSE(stdfs::exists(temp_.home() / "agents"));
    EXPECT_FALSE(stdfs::exists(temp_.home() / "Beta"));

    ASSERT_TRUE(save("mine.sh", "printf beta", "Beta"));
    EXPECT_EQ(rows().at(0).id, "beta_mine_sh");
    EXPECT_EQ(rows().at(0).created_by, "Beta");
    EXPECT_EQ(*run("mine.sh", nullptr, "Beta"), "Stdout:\nbeta");
    // Without a name the lookup goes to Alpha's folder, which has no mine.sh although Beta's does.
    auto alpha = run("mine.sh", nullptr, std::nullopt);
    ASSERT_FALSE(alpha);
    EXPECT_EQ(alpha.error().message(), "Script not found at " + (scripts("Alpha") / "mine.sh").string());
}

TEST_F(AgentScriptsTest, ArgumentsAreCheckedBeforeAnyEffect) {
    struct Case {
        bool save;
        Json input;
        std::string error;
    };
    // With both arguments missing, the file name is the one reported. {"x"} and {"a.sh"} are
    // arrays of one text, so those cases test a wrong type and not a missing key.
    const Case cases[] = {
        {true, Json::object(), "Missing 'filename' argument"},
        {true, {{"filename", 3}, {"code", "x"}}, "Missing 'filename' argument"},
        {true, {{"filename", "a.sh"}}, "Missing 'code' argument"},
        {true, {{"filename", "a.sh"}, {"code", {"x"}}}, "Missing 'code' argument"},
        {true, "process.py", "Missing 'filename' argument"},
        {false, Json::object(), "Missing 'filename' argument"},
        {false, {{"filename", {"a.sh"}}, {"args", {"x"}}}, "Missing 'filename' argument"},
    };
    for (const auto& c : cases) {
        auto answer = c.save ? SaveAgentScriptTool().execute(c.input) : RunAgentScriptTool().execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // A call that got as far as looking for the script would have created this folder, as
    // MissingScriptIsReportedWithItsPath shows.
    EXPECT_FALSE(stdfs::exists(temp_.home() / "agents"));
}

TEST_F(AgentScriptsTest, RunJoinsBothOutputsWhateverTheExitStatus) {
    struct Case {
        std::string body;
        std::string want;
    };
    // A heading appears only for a stream that wrote something, and nothing is put between the
    // two: "out" is followed at once by "Stderr:". Exit statuses 1 and 3 still give answers, not
    // errors. \377 is the byte 0xFF, which is not valid UTF-8 and becomes U+FFFD. In the last case
    // read meets the end of its input at once, so the line is empty and the default text is
    // printed.
    const Case cases[] = {
        {"printf 'out'; printf 'err' >&2", "Stdout:\noutStderr:\nerr"},
        {"printf 'err' >&2; exit 1", "Stderr:\nerr"},
        {"printf 'out\\n'; exit 3", "Stdout:\nout\n"},
        {"exit 0", "Script executed successfully with no output."},
        {"printf '\\377ok'", "Stdout:\n\xEF\xBF\xBDok"},
        {"read line; printf '%s' \"${line:-end of input}\"", "Stdout:\nend of input"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "case" + std::to_string(n++) + ".sh";
        ASSERT_TRUE(save(name, c.body));
        auto answer = run(name);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, c.want) << c.body;
    }
}

TEST_F(AgentScriptsTest, InterpreterFollowsTheExactExtension) {
    const std::string_view body = R"sh(printf '%s' "${RAN_BY:-bash}")sh";
    struct Case {
        std::string filename;
        std::string want;
    };
    // A name without an extension goes to python just as ".py" does. The match is case-sensitive,
    // so JOB.PY falls to bash.
    const Case cases[] = {{"job.py", "python"}, {"job", "python"}, {"JOB.PY", "bash"}, {"job.sh", "bash"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(save(c.filename, body));
        EXPECT_EQ(*run(c.filename), "Stdout:\n" + c.want) << c.filename;
    }

    // job.py is still there from the loop above, so only PATH changes. python is found but cannot
    // start, and the run moves on to python3.
    interpreters({{"python", std::string(kCannotStart)}, {"python3", sh_as("python3")}});
    EXPECT_EQ(*run("job.py"), "Stdout:\npython3");

    interpreters({{"python", std::string(kCannotStart)}, {"python3", std::string(kCannotStart)}});
    auto none = run("job.py");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AgentScriptsTest, MissingScriptIsReportedWithItsPath) {
    auto answer = run("never_saved.py");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Script not found at " + (scripts() / "never_saved.py").string());
    EXPECT_TRUE(stdfs::is_directory(scripts()));  // created even by a call that fails
}

// A row that cannot be stored must not be answered as registered.
TEST_F(AgentScriptsTest, ARowThatCannotBeStoredIsAnErrorAndTheFileStays) {
    // A folder in place of the database file makes storing the row fail, while the scripts folder
    // can still be written.
    stdfs::remove(db::database_path());
    stdfs::create_directory(db::database_path());
    auto saved = save("keep.sh", "printf kept");
    ASSERT_FALSE(saved);
    const std::string prefix =
        "Script saved to " + (scripts() / "keep.sh").string() + " but not registered as custom tool 'alpha_keep_sh': ";
    // Only the beginning is fixed. The reason that follows comes from the failed store, so the
    // next check asks only that there is one.
    EXPECT_EQ(saved.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(saved.error().message().size(), prefix.size());
    // A direct run needs the file and not the row, so it works even with the database unusable.
    EXPECT_EQ(*run("keep.sh"), "Stdout:\nkept");
}

}  // namespace
}  // namespace tarvenix::tools
