/*
 * Drives the terminal prompts through a pseudo-terminal, as a user at the keyboard would. The
 * prompt runs in a thread on the slave side while a reader thread gathers what it shows from the
 * master side; answer() waits for the prompt to appear, types the keys and hands back the result.
 * The collected screen is shared between threads and guarded by a mutex.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarvenix::platform {
namespace {

// A pseudo-terminal whose far end the test types into; the screen is collected.
class Pty {
public:
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                // The 20 ms limit lets the loop look at stop_ again even when nothing is shown, so
                // the destructor's join can finish.
                if (::poll(&p, 1, 20) <= 0) continue;
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                screen_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Pty() {
        stop_ = true;
        // The reader must be done before the descriptors close, since it still polls and reads
        // master_.
        reader_.join();
        ::close(slave_);
        ::close(master_);
    }
    TerminalFds fds() const { return {slave_, slave_}; }
    void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }
    std::string screen() {
        std::lock_guard lock(mutex_);
        return screen_;
    }
    // How often `text` has been shown.
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Matches do not overlap, and `text` must not be empty, or the search would never move on.
        for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + text.size())) ++n;
        return n;
    }

private:
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::string screen_;
};

template <typename F>
auto answer(Pty& pty, std::string_view shows, std::string_view keys, F prompt) {
    decltype(prompt()) result = fail("not run");
    // One Pty can serve several prompts, so an earlier showing of the same text is still on the
    // screen; only a rise in the count means the new prompt is up.
    const auto before = pty.count(shows);
    std::thread t([&] { result = prompt(); });
    // Typed once the prompt shows: each prompt sets the terminal's mode before it writes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pty.count(shows) == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pty.type(keys);
    t.join();
    return result;
}

TEST(Terminal, TextTakesTheDefaultOnEmptyAnswer) {
    Pty pty;
    EXPECT_EQ(
        answer(pty, "Agent name", "Beta\n", [&] { return prompt_text("Agent name", "Alpha", pty.fds()); }).value(),
        "Beta");
    EXPECT_EQ(answer(pty, "Agent name", "\n", [&] { return prompt_text("Agent name", "Alpha", pty.fds()); }).value(),
              "Alpha");
    EXPECT_NE(pty.screen().find("Agent name [Alpha]"), std::string::npos);
}

TEST(Terminal, ConfirmReadsYesNoAndDefault) {
    struct Case {
        std::string keys;
        bool def, want;
    };
    // Except for the bare newline, the wanted answer differs from the default, so a default cannot
    // pass for a key that was read. After "maybe" the prompt reads on, and n answers it.
    for (const auto& c : std::vector<Case>{
             {"y\n", false, true}, {"No\n", true, false}, {"\n", true, true}, {"maybe\nn\n", true, false}}) {
        Pty pty;
        EXPECT_EQ(answer(pty, "Go?", c.keys, [&] { return prompt_confirm("Go?", c.def, pty.fds()); }).value(), c.want)
            << c.keys;
    }
}

TEST(Terminal, PasswordIsNotEchoedAndAskedUntilBothMatch) {
    Pty pty;
    // All four lines are typed at once. The first pair differs, so the prompt starts over and
    // takes the second pair.
    auto r = answer(pty, "Password:", "one\ntwo\nsecret\nsecret\n",
                    [&] { return prompt_password("Password:", "Confirm password:", pty.fds()); });
    EXPECT_EQ(r.value(), "secret");
    // The reader thread may lag behind the prompt; without this pause a late echo could be missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto screen = pty.screen();
    EXPECT_EQ(screen.find("secret"), std::string::npos);
    EXPECT_NE(screen.find("do not match"), std::string::npos);
}

TEST(Terminal, PasswordCtrlCCancelsAndRestoresEcho) {
    Pty pty;
    // Ctrl-C must come back as a failed result and not as a signal, and the terminal must have its
    // echo and signal keys on again afterwards.
    auto r = answer(pty, "Password:", "abc\x03", [&] { return prompt_password("Password:", std::nullopt, pty.fds()); });
    EXPECT_FALSE(r);
    termios t;
    ASSERT_EQ(::tcgetattr(pty.fds().in, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
    // Backspace removes a whole character.
    EXPECT_EQ(answer(pty, "Password:", "p\xC3\xA9\x7fw\r",
                     [&] { return prompt_password("Password:", std::nullopt, pty.fds()); })
                  .value(),
              "pw");
}

// The result is an index into the full list, even when it is filtered: "rou" leaves one row but
// gives 3. Two down arrows from item 0 give 2.
TEST(Terminal, SelectFiltersByTypingAndMovesWithArrows) {
    std::vector<std::string> items = {"OpenAI", "Anthropic", "Ollama", "OpenRouter"};
    {
        Pty pty;
        EXPECT_EQ(
            answer(pty, "Provider", "\x1b[B\x1b[B\r", [&] { return prompt_select("Provider", items, 0, pty.fds()); })
                .value(),
            2u);
    }
    {
        Pty pty;  // "rou" leaves OpenRouter alone
        EXPECT_EQ(
            answer(pty, "Provider", "rou\r", [&] { return prompt_select("Provider", items, 0, pty.fds()); }).value(),
            3u);
    }
    {
        Pty pty;
        auto r = answer(pty, "Provider", "\x03", [&] { return prompt_select("Provider", items, 0, pty.fds()); });
        EXPECT_FALSE(r);
    }
    {
        Pty pty;  // a lone Esc cancels without waiting for another key
        auto r = answer(pty, "Provider", "\x1b", [&] { return prompt_select("Provider", items, 0, pty.fds()); });
        EXPECT_FALSE(r);
    }
}

TEST(Terminal, FailsClearlyWithoutATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe is no terminal, so the prompt has to fail before it reads: nothing is written to this
    // pipe, and a read would block.
    auto r = prompt_text("User>", std::nullopt, {fds[0], fds[1]});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("terminal"), std::string::npos);
    ::close(fds[0]);
    ::close(fds[1]);
    Pty pty;
    // Ctrl-D on an empty line ends the input, which comes back as a failure and not as an empty
    // answer.
    auto ended = answer(pty, "User>", "\x04", [&] { return prompt_text("User>", std::nullopt, pty.fds()); });
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tarvenix::platform
