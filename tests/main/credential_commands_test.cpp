// What "credentials add" stores: its options, the secret enciphered, and a secret typed at a
// terminal without echo.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/credentials.h"
#include "platform/env.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace tarvenix::main {
namespace {

using testing::TempHomeTest;

db::Credential stored(std::string_view name) {
    auto row = db::get_credential_by_name(name);
    if (!row || !*row) throw std::runtime_error("no credential " + std::string(name));
    return **row;
}

TEST_F(TempHomeTest, CredentialAddReadsItsOptions) {
    struct Case {
        std::vector<std::string> options;
        std::string description;
        std::string agents;
    };
    for (const auto& c : std::vector<Case>{
             {{}, "", R"(["*"])"},
             {{"--agents", "Alpha, Beta"}, "", R"(["Alpha","Beta"])"},
             {{"--agents", "A,,B"}, "", R"(["A","","B"])"},
             {{"--agents", " \u00a0x\u3000,\"q\""}, "", R"(["x","\"q\""])"},
             {{"--agents"}, "", R"(["*"])"},
             {{"--desc", "one", "stray", "--desc", "two"}, "two", R"(["*"])"},
             {{"--desc", "--agents"}, "--agents", R"(["*"])"},
             {{"--agents", "A", "--agents", "B", "--desc"}, "", R"(["B"])"},
         }) {
        std::vector<std::string> args = {"credentials", "add", "token", "v4lue"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = testing::run_program(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto row = stored("token");
        EXPECT_EQ(row.description, c.description) << c.agents;
        EXPECT_EQ(row.permitted_agents, c.agents);
        EXPECT_EQ(row.created_by, "User");
        EXPECT_EQ(row.last_modified_by, "User");
        EXPECT_EQ(row.created_at, row.last_modified_at);
        auto plain = db::reveal(row);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(*plain, "v4lue");
    }
    auto all = db::list_credentials();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);  // each add replaced the one before
}

TEST_F(TempHomeTest, CredentialValuesAreStoredEnciphered) {
    const std::string secret = "hunter2-clear-secret";
    ASSERT_EQ(testing::run_program({"credentials", "add", "mail", secret}).exit_code, 0);
    ASSERT_EQ(testing::run_program({"credentials", "list"}).exit_code, 0);
    const std::string enciphered = stored("mail").value_encrypted;
    EXPECT_FALSE(enciphered.empty());
    EXPECT_EQ(enciphered.find_first_not_of("0123456789abcdef"), std::string::npos) << enciphered;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.home() / "data")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(secret), std::string::npos) << entry.path();
    }
    auto plain = db::reveal(stored("mail"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
}

size_t count(const std::string& screen, std::string_view text) {
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
}

// Reads the terminal until `text` has shown `times` times; false after about 20 s.
bool read_until(int master, std::string& screen, std::string_view text, size_t times = 1) {
    char buf[1024];
    for (int i = 0; i < 400 && count(screen, text) < times; ++i) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    return count(screen, text) >= times;
}

TEST_F(TempHomeTest, CredentialSecretTypedAtATerminalIsNotShown) {
    const std::string secret = "typed-clear-secret";
    std::vector<std::string> env = platform::env::snapshot();
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {TARVENIX_BINARY, "credentials", "add", "typed", "-"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string screen;
    EXPECT_TRUE(read_until(master, screen, "Secret value: ")) << screen;
    (void)!::write(master, (secret + "\r").data(), secret.size() + 1);
    EXPECT_TRUE(read_until(master, screen, "Confirm secret value: ")) << screen;
    (void)!::write(master, "other\r", 6);
    EXPECT_TRUE(read_until(master, screen, "The two entries do not match. Try again.")) << screen;
    EXPECT_TRUE(read_until(master, screen, "Secret value: ", 2)) << screen;
    (void)!::write(master, (secret + "\r").data(), secret.size() + 1);
    EXPECT_TRUE(read_until(master, screen, "Confirm secret value: ", 2)) << screen;
    (void)!::write(master, (secret + "\r").data(), secret.size() + 1);
    EXPECT_TRUE(read_until(master, screen, "✅ Credential 'typed' saved successfully.")) << screen;

    int status = -1;
    for (int i = 0; i < 400 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
    auto plain = db::reveal(stored("typed"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
}

}  // namespace
}  // namespace tarvenix::main
