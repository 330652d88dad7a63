/*
 * Drives the git tool with the real git program against repositories in a temporary home. SetUp
 * builds a seed repository and pushes it to bare remotes; the first test then clones through the
 * tool and walks one clone through commits, a push, a pull and checkouts, with each step resting
 * on the ones before. The second test gives the tool inputs it must refuse and compares the
 * repository before and after. The fixture's own git helper prepares and inspects state separately
 * from the tool under test.
 */
#include "tools/builtin/git.h"

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// A bare remote with branches main and side, reached by its file path; the tool clones it
// into work/. The temporary HOME's .gitconfig names the committer.
class GitToolTest : public testing::TempHomeTest {
protected:
    // The order matters: the configuration comes first because commits need an identity and the
    // pushes expect a branch called main. The side branch is made after the only commit, so both
    // branches start at the same commit. The work folder must exist because the tool refuses a
    // missing repo_path.
    void SetUp() override {
        temp_.write(".gitconfig",
                    "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n");
        git({"init", "--bare", "remote.git"});
        // The leading "./" keeps git from reading the name as an option. The push below reaches
        // the same folder as "../-dash.git" because -C has moved git into seed.
        git({"init", "--bare", "./-dash.git"});
        git({"init", "seed"});
        temp_.write("seed/a.txt", "one\n");
        git({"-C", "seed", "add", "a.txt"});
        git({"-C", "seed", "commit", "-m", "first"});
        git({"-C", "seed", "branch", "side"});
        git({"-C", "seed", "push", remote(), "main", "side"});
        git({"-C", "seed", "push", "../-dash.git", "main"});
        stdfs::create_directory(temp_.path() / "work");
    }

    std::string remote() const { return (temp_.path() / "remote.git").string(); }
    // Git takes the folder name from the last part of the address without ".git", so remote.git is
    // cloned into "remote".
    stdfs::path clone() const { return temp_.path() / "work" / "remote"; }

    // Git run by the test itself, from the temporary home; its standard output.
    std::string git(std::vector<std::string> args, const stdfs::path& dir = {}) {
        args.insert(args.begin(), "git");
        platform::ProcessOptions options;
        options.working_dir = dir.empty() ? temp_.path() : dir;
        auto run = platform::run_process(args, options);
        EXPECT_TRUE(run && run->success()) << args[1] << ": " << (run ? run->err : run.error().message());
        return run ? run->out : "";
    }
    // Newest commit first, one subject per line. In the bare remote this follows its HEAD, which
    // is main.
    std::string subjects(const stdfs::path& dir) { return git({"log", "--format=%s"}, dir); }
};

TEST_F(GitToolTest, RunsEachOperationInTheRepositoryFolder) {
    struct Step {
        std::string what;
        Json input;
        std::function<void(const std::string& answer)> check;
    };
    const std::string work = (temp_.path() / "work").string();
    const std::string repo = clone().string();
    // The steps form one story on one clone and cannot be reordered or run alone: the subjects
    // expected after the second commit include those of the first, and the push sends both.
    const Step steps[] = {
        {"clone lands below repo_path", Json{{"operation", "clone"}, {"repo_path", work}, {"arguments", {remote()}}},
         [&](const std::string& answer) {
             // Shows the answer's frame: "Stdout:\n", git's output, "\n\nStderr:\n", git's error
             // output. With empty output the three line ends stand together; in the pull step the
             // output's own line end is the first of the three.
             EXPECT_EQ(answer, "Stdout:\n\n\nStderr:\nCloning into 'remote'...\ndone.\n");
             EXPECT_EQ(temp_.read("work/remote/a.txt"), "one\n");
         }},
        {"an address beginning with '-' is an address",
         Json{{"operation", "clone"}, {"repo_path", temp_.path().string()}, {"arguments", {"-dash.git"}}},
         [&](const std::string& answer) {
             EXPECT_THAT(answer, HasSubstr("Cloning into '-dash'..."));
             EXPECT_EQ(temp_.read("-dash/a.txt"), "one\n");
         }},
        {"status", Json{{"operation", "status"}, {"repo_path", repo}, {"arguments", {"--porcelain"}}},
         [&](const std::string& answer) { EXPECT_TRUE(answer.starts_with("Stdout:\nOn branch main\n")) << answer; }},
        {"commit without a message", Json{{"operation", "commit"}, {"repo_path", repo}, {"_agent_context", "Beta"}},
         [&](const std::string& answer) {
             // The extra _agent_context key in the input leaves the subject at the default.
             EXPECT_THAT(answer, HasSubstr("automated commit"));
             EXPECT_EQ(subjects(clone()), "automated commit\nfirst\n");
         }},
        {"commit takes the first element as the message, even one like an option",
         Json{{"operation", "commit"}, {"repo_path", repo}, {"arguments", {"--amend", "ignored"}}},
         [&](const std::string&) { EXPECT_EQ(subjects(clone()), "--amend\nautomated commit\nfirst\n"); }},
        {"push ignores its arguments",
         Json{{"operation", "push"}, {"repo_path", repo}, {"arguments", {"origin", "side"}}},
         [&](const std::string& answer) {
             // With its arguments honoured, the push would send side. Instead main moves, and side
             // on the remote stays at the first commit, which is main~2 in the clone once two
             // commits lie on top of it.
             EXPECT_THAT(answer, HasSubstr("main -> main"));
             EXPECT_EQ(subjects(remote()), subjects(clone()));
             EXPECT_EQ(git({"rev-parse", "side"}, remote()), git({"rev-parse", "main~2"}, clone()));
         }},
        {"pull", Json{{"operation", "pull"}, {"repo_path", repo}, {"arguments", Json::array()}},
         [&](const std::string& answer) { EXPECT_EQ(answer, "Stdout:\nAlready up to date.\n\n\nStderr:\n"); }},
        {"checkout", Json{{"operation", "checkout"}, {"repo_path", repo}, {"arguments", {"side", "main"}}},
         [&](const std::string& answer) {
             // The clone has only main as a local branch, so git creates side from the remote's
             // branch, hence "new branch". The second argument, "main", has no effect.
             EXPECT_THAT(answer, HasSubstr("Switched to a new branch 'side'"));
             EXPECT_EQ(git({"branch", "--show-current"}, clone()), "side\n");
         }},
        {"a failing git command answers its error text",
         Json{{"operation", "checkout"}, {"repo_path", repo}, {"arguments", {"no-such-branch"}}},
         [&](const std::string& answer) {
             // A git command that ran and failed is still a successful tool result, which is why
             // the ASSERT_TRUE in the loop holds for this step too; an error result is kept for
             // calls refused before git runs.
             EXPECT_EQ(
                 answer,
                 "Stdout:\n\n\nStderr:\nerror: pathspec 'no-such-branch' did not match any file(s) known to git\n");
         }},
    };
    // Each step's edits: the commits need a changed tracked file.
    int edits = 0;
    for (const auto& step : steps) {
        // The counter makes the two contents differ ("edit 1", then "edit 2"); the same text twice
        // would leave the second commit with nothing to record.
        if (step.input["operation"] == "commit")
            temp_.write("work/remote/a.txt", "edit " + std::to_string(++edits) + "\n");
        auto answer = GitOperationsTool().execute(step.input);
        ASSERT_TRUE(answer) << step.what << ": " << answer.error().message();
        // The checks are lambdas without the step at hand, so the trace adds its name to failures
        // inside them.
        SCOPED_TRACE(step.what);
        step.check(*answer);
    }
}

TEST_F(GitToolTest, RefusesBeforeGitRuns) {
    temp_.write("plain", "x");
    const std::string repo = (temp_.path() / "seed").string();
    struct Case {
        Json input;
        std::string error;
    };
    // Some rows hold two faults and so fix the order of the checks: "Status" without a repo_path
    // reports the missing path, not the unsupported operation. In {5, "x"} the first element is
    // not a text, and the tool does not move on to the second.
    const Case cases[] = {
        {Json{{"repo_path", repo}}, "Missing 'operation' argument"},
        {Json{{"operation", 5}}, "Missing 'operation' argument"},
        {Json{{"operation", "Status"}}, "Missing 'repo_path' argument"},
        {Json{{"operation", "status"}, {"repo_path", Json::array()}}, "Missing 'repo_path' argument"},
        {Json{{"operation", "Status"}, {"repo_path", repo}}, "Unsupported git operation"},
        {Json{{"operation", "log"}, {"repo_path", repo}}, "Unsupported git operation"},
        {Json{{"operation", "clone"}, {"repo_path", repo}}, "Clone requires repository URL as argument"},
        {Json{{"operation", "clone"}, {"repo_path", repo}, {"arguments", Json::array()}},
         "Clone requires repository URL as argument"},
        {Json{{"operation", "clone"}, {"repo_path", repo}, {"arguments", {5, "x"}}},
         "Clone requires repository URL as argument"},
        {Json{{"operation", "checkout"}, {"repo_path", repo}, {"arguments", "side"}}, "Checkout requires branch name"},
        {Json{{"operation", "checkout"}, {"repo_path", repo}, {"arguments", {"-b", "x"}}},
         "Checkout refuses a branch name beginning with '-'"},
        {Json{{"operation", "checkout"}, {"repo_path", repo}, {"arguments", {"--orphan=x"}}},
         "Checkout refuses a branch name beginning with '-'"},
        {Json{{"operation", "status"}, {"repo_path", (temp_.path() / "missing").string()}},
         "No such file or directory (os error 2)"},
        {Json{{"operation", "status"}, {"repo_path", (temp_.path() / "plain").string()}},
         "Not a directory (os error 20)"},
    };
    // --branch adds a line with the current branch, so a checkout that let "-b x" through would
    // show up as a change from main to x.
    const std::string before = git({"status", "--porcelain", "--branch"}, repo);
    for (const auto& c : cases) {
        auto answer = GitOperationsTool().execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    EXPECT_EQ(git({"status", "--porcelain", "--branch"}, repo), before);
    EXPECT_FALSE(stdfs::exists(temp_.path() / "seed" / "x"));
}

}  // namespace
}  // namespace tarvenix::tools
