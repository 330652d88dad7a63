/*
 * Checks the wording of plan headings and how the console approval question turns typed input into
 * a yes or no. Most console cases go through ask_through_pipes, which returns both the answer and
 * the text shown, so the answer tests and the wording tests share it. The Ctrl+C test uses a
 * pseudo-terminal and a second thread instead, because a pipe has no terminal settings to restore
 * and the key must arrive while the question is pending.
 */
#include "approval/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::approval {
namespace {

using namespace std::chrono_literals;

TEST(PlanHeading, NamesTheToolsInTheGivenOrder) {
    struct Case {
        std::vector<std::string> tools;
        std::string want;
    };
    // The heading changes form for zero, one and several tools. The last row pins that names are
    // neither sorted nor deduplicated: b, a, b stays as it is.
    const Case cases[] = {
        {{}, "Agent 'Alpha' proposes the following plan"},
        {{"shell"}, "Agent 'Alpha' wants to run plan using tool 'shell'"},
        {{"shell", "file_write"}, "Agent 'Alpha' wants to run plan using tools 'shell', 'file_write'"},
        {{"b", "a", "b"}, "Agent 'Alpha' wants to run plan using tools 'b', 'a', 'b'"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_heading("Alpha", c.tools), c.want);
}

// Runs one console question with `typed` as the whole input (then end of input) and gives
// the answer and what the operator saw.
std::pair<bool, std::string> ask_through_pipes(std::string_view typed, bool plan = true) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    (void)!::write(in[1], typed.data(), typed.size());
    ::close(in[1]);
    // The input is already written and its write end closed, so the console meets end of input
    // instead of blocking. With no second thread, both the input and the question must fit in the
    // pipe buffers.
    ConsoleApprovalProvider console({in[0], out[1]});
    std::vector<std::string> tools = {"shell"};
    bool answer = plan ? console.request_plan_approval("Alpha", "1. List files", tools)
                       : console.request_tool_approval("Alpha", "shell", nlohmann::json{{"command", "ls"}});
    ::close(out[1]);
    // The loop ends when read returns 0, which needs the write end of this pipe closed first.
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
    ::close(in[0]);
    ::close(out[0]);
    return {answer, shown};
}

TEST(ConsoleApprovalProvider, OnlyYesApproves) {
    struct Case {
        std::string typed;
        bool want;
    };
    const Case cases[] =
        {
            {"y\n", true},        {"Yes\n", true},    {" y \r\n", true}, {"y", false},
            {"\n", false},        {"n\n", false},     {"no\n", false},   {"", false},
            {"maybe\ny\n", true}, {"maybe\n", false},  // the input ends before a usable answer
            {"maybe\ny", false},                       // so does a "y" that was never ended
        };
    for (const auto& c : cases) EXPECT_EQ(ask_through_pipes(c.typed).first, c.want) << c.typed;
}

TEST(ConsoleApprovalProvider, AsksThePlanOrToolQuestion) {
    EXPECT_EQ(ask_through_pipes("y\n").second,
              "Agent 'Alpha' wants to run plan using tool 'shell':\n1. List files\nApprove this plan? [y/N] ");
    EXPECT_EQ(ask_through_pipes("y\n", false).second,
              "Agent 'Alpha' wants to execute tool 'shell' with input:\n{\n  \"command\": \"ls\"\n}\nApprove? [y/N] ");
}

TEST(ConsoleApprovalProvider, CtrlCAtTheTerminalRefusesAndRestoresTheTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ISIG);

    // Starts as true so that only a returned refusal can satisfy the check below. The asker thread
    // writes it and this thread reads it after join, so no lock is needed.
    bool answer = true;
    std::thread asker([&] {
        ConsoleApprovalProvider console({slave, slave});
        answer = console.request_plan_approval("Alpha", "1. Delete everything", {});
    });
    // Wait for the question, then press Ctrl+C.
    std::string screen;
    char buf[4096];
    // The prompt may arrive in pieces, so the text accumulates across reads. Each poll waits at
    // most 20 ms, which lets the five-second deadline be noticed even when nothing arrives.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         screen.find("[y/N]") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(master, "\x03", 1);
    asker.join();

    EXPECT_FALSE(answer);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VEOL], before.c_cc[VEOL]);
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace tarvenix::approval
