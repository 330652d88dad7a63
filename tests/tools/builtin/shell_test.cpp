#include "tools/builtin/shell.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// "Beta" adds keywords of its own, "Gamma" has none; "Alpha" uses the global file.
class ShellToolTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        save("Beta", "  Remove-Item ,, del ,écrire");
        save("Gamma", std::nullopt);
    }
    static void save(const char* agent, std::optional<std::string> blocked) {
        auto c = config::Config::default_config();
        c.blocked_commands = std::move(blocked);
        ASSERT_TRUE(config::save_agent_config(agent, c));
    }
    static Json input(Json agent, std::string command) {
        Json in = {{"command", std::move(command)}};
        if (!agent.is_null()) in["_agent_context"] = std::move(agent);
        return in;
    }
};

TEST_F(ShellToolTest, RefusesCommandsHoldingAKeywordOfTheBuiltInOrTheAgentsList) {
    struct Case {
        Json agent;  // null: no _agent_context
        std::string command;
        std::optional<std::string> refused;  // the keyword named; none: the command runs
    };
    const Case cases[] = {
        // Inside longer words, in any case; the first keyword of the list, not of the command.
        {"Gamma", "Get-Date -Format o", "format"},
        {"Gamma", "Restart-Service x", "restart"},
        {"Gamma", "RM -RF /tmp", "rm -rf /"},
        {"Gamma", "echo format; echo shutdown", "shutdown"},
        {"Gamma", "echo 'rm  -rf /'", std::nullopt},
        // The empty piece after the joining comma refuses nothing.
        {"Gamma", "echo del", std::nullopt},
        // The agent's own keywords, named as written, compared in Unicode lower case.
        {"Beta", "remove-item x", "Remove-Item"},
        {"Beta", "echo MODEL", "del"},
        {"Beta", "echo ÉCRIRE", "écrire"},
        {"Beta", "echo Shutdown", "shutdown"},
        {"Beta", "echo fine", std::nullopt},
        // No agent, or not a text: Alpha, who has Beta's keywords nowhere.
        {nullptr, "echo del", std::nullopt},
        {42, "echo del", std::nullopt},
        {nullptr, "halt", "halt"},
    };
    ShellTool tool;
    for (const auto& c : cases) {
        auto answer = tool.execute(input(c.agent, c.command));
        if (c.refused) {
            ASSERT_FALSE(answer) << c.command;
            EXPECT_EQ(
                answer.error().message(),
                "Command execution blocked by security guardrails: contains forbidden keyword '" + *c.refused + "'")
                << c.command;
        } else {
            ASSERT_TRUE(answer) << c.command << ": " << answer.error().message();
            EXPECT_TRUE(answer->starts_with("Stdout:\n")) << *answer;
        }
    }
}

TEST_F(ShellToolTest, ReadsTheAgentsListAnewAtEveryCall) {
    ShellTool tool;
    ASSERT_TRUE(tool.execute(input("Gamma", "echo curl")));
    save("Gamma", "curl");
    auto answer = tool.execute(input("Gamma", "echo curl"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "Command execution blocked by security guardrails: contains forbidden keyword 'curl'");
}

TEST_F(ShellToolTest, AnswersBothOutputsWhateverTheExitStatus) {
    struct Case {
        std::string command;
        std::string want;
    };
    const Case cases[] = {
        {"printf 'out\\n'; printf 'err' >&2; exit 1", "Stdout:\nout\n\n\nStderr:\nerr"},
        // The shell gets the text as written, not the lower-cased copy the guard uses.
        {"printf '%s' 'MiXeD \"q\"'", "Stdout:\nMiXeD \"q\"\n\nStderr:\n"},
        {"", "Stdout:\n\n\nStderr:\n"},
        {"read line; echo \"[$line]\" $?", "Stdout:\n[] 1\n\n\nStderr:\n"},
        {"printf 'a\\377b'",
         "Stdout:\na\xEF\xBF\xBD"
         "b\n\nStderr:\n"},
    };
    ShellTool tool;
    for (const auto& c : cases) {
        auto answer = tool.execute(input(nullptr, c.command));
        ASSERT_TRUE(answer) << c.command << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.want) << c.command;
    }
}

// An approved build, upgrade or clone runs as long as it takes; only what is kept of its
// output is bounded.
TEST(ToolProcesses, RunToTheirEndWithTheirOutputsCapped) {
    auto options = tool_process_options();
    EXPECT_FALSE(options.timeout);
    EXPECT_EQ(options.max_output, platform::kMaxProcessOutput);
    EXPECT_FALSE(options.discard_output);
}

TEST_F(ShellToolTest, ACommandThatIsNotATextRunsNothing) {
    for (const Json& in : {Json::object(), Json{{"command", 5}}, Json{{"command", nullptr}}, Json("echo hi")}) {
        auto answer = ShellTool().execute(in);
        ASSERT_FALSE(answer) << in.dump();
        EXPECT_EQ(answer.error().message(), "Command is required") << in.dump();
    }
}

}  // namespace
}  // namespace tarvenix::tools
