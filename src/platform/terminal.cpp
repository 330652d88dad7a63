/*
 * Asks the operator for input in one of two ways. The text and yes/no prompts leave line editing
 * to the terminal and read whole lines, with an InterruptWatch that turns SIGINT into a readable
 * pipe, so one wait covers both the keys and Ctrl+C. The password and list prompts switch the
 * terminal to single bytes without echo or signals and handle the control keys themselves. A
 * TerminalMode object puts the old mode back on every return path. The pipe's write end sits in
 * one global, so only one InterruptWatch may be alive at a time.
 */
#include "platform/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/unicode.h"

namespace tarvenix::platform {
namespace {

constexpr std::string_view kNoTerminal = "The prompt needs a terminal, and the input is not one";
constexpr std::string_view kCancelled = "The prompt was cancelled";
constexpr std::string_view kInputEnded = "The input ended before an answer was given";

Status require_terminal(TerminalFds fds) {
    if (!::isatty(fds.in)) return fail(std::string(kNoTerminal));
    return {};
}

void put(TerminalFds fds, std::string_view text) {
    // A write may take only part of the text, so the loop goes on with the rest; on a failure
    // other than EINTR the remainder is dropped and the caller is not told.
    while (!text.empty()) {
        ssize_t n = ::write(fds.out, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Restores the terminal's mode when it goes out of scope.
class TerminalMode {
public:
    // Passing true leaves a flag as it was found, it does not switch it on. When the mode cannot
    // be read, nothing is changed and the destructor has nothing to restore.
    TerminalMode(int fd, bool echo, bool canonical) : fd_(fd) {
        if (::tcgetattr(fd, &saved_) != 0) return;
        active_ = true;
        termios t = saved_;
        if (!echo) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (!canonical) {
            // Without ISIG, Ctrl+C arrives as byte 3 instead of raising SIGINT.
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~TerminalMode() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::atomic<int> g_interrupt_fd{-1};  // write end of the pipe of the InterruptWatch alive

void on_interrupt(int) {
    int saved = errno;  // the interrupted code may be about to read it
    int fd = g_interrupt_fd.load();
    // write may be called in a signal handler. The byte sent is the literal's ending NUL; the pipe
    // does not block, and if it is full the reader has its wake-up already.
    if (fd >= 0) (void)!::write(fd, "", 1);
    errno = saved;
}

// While a line prompt reads, Ctrl+C cancels the prompt instead of ending the process: the
// terminal still sends SIGINT (its line editing stays), and the handler, on whichever thread
// takes it, wakes the reader through a pipe. The previous handling comes back afterwards.
class InterruptWatch {
public:
    InterruptWatch() {
        // Without a pipe fd() is -1, the prompt reads without watching, and SIGINT keeps its
        // previous handling.
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        // Stored before the handler is installed, so that the first signal already finds the pipe.
        g_interrupt_fd.store(pipe_[1]);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &saved_);
    }
    ~InterruptWatch() {
        if (pipe_[0] < 0) return;
        ::sigaction(SIGINT, &saved_, nullptr);
        g_interrupt_fd.store(-1);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int fd() const { return pipe_[0]; }

private:
    int pipe_[2];
    struct sigaction saved_ {};
};

// One byte, or nullopt at end of input or on a read error.
std::optional<char> read_byte(int fd) {
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

// Waits until `fd` has input; false when `interrupt_fd` becomes readable first.
bool wait_for_input(int fd, int interrupt_fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the read reports the failure
        }
        // Checked first, so a cancel wins over input that is ready at the same moment.
        if (p[1].revents & POLLIN) return false;
        // Any event counts, a hang-up too: the read then tells the end of input.
        if (p[0].revents) return true;
    }
}

// Reads byte by byte so that nothing after the line end is taken from the next prompt. A last line
// without a line end still counts as an answer; an end with nothing typed fails. A negative
// interrupt_fd means no watch.
Result<std::string> read_line(int fd, int interrupt_fd = -1) {
    std::string line;
    for (;;) {
        if (interrupt_fd >= 0 && !wait_for_input(fd, interrupt_fd)) return fail(std::string(kCancelled));
        auto c = read_byte(fd);
        if (!c) {
            if (line.empty()) return fail(std::string(kInputEnded));
            return line;
        }
        if (*c == '\n') break;
        line += *c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Removes the last whole UTF-8 character, not a byte of it.
void drop_last_char(std::string& text) {
    if (text.empty()) return;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For "a" followed by C3 A9,
    // end goes from 2 to 1 and the erase leaves "a".
    size_t end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.erase(end);
}

// A prompt left without its line end: what follows starts on a line of its own.
Result<std::string> end_of_prompt(TerminalFds fds, Result<std::string> failed) {
    put(fds, "\n");
    return failed;
}

}  // namespace

Result<std::string> prompt_text(std::string_view message, std::optional<std::string> default_value, TerminalFds fds) {
    if (auto s = require_terminal(fds); !s) return fail(s.error());
    std::string prompt(message);
    if (default_value) prompt += " [" + *default_value + "]";
    InterruptWatch interrupt;  // before the prompt shows: a key pressed at once is caught too
    put(fds, prompt + " ");
    TerminalMode mode(fds.in, true, true);
    auto line = read_line(fds.in, interrupt.fd());
    if (!line) return end_of_prompt(fds, line);
    if (line->empty() && default_value) return *default_value;
    return line;
}

Result<bool> prompt_confirm(std::string_view message, bool default_value, TerminalFds fds) {
    if (auto s = require_terminal(fds); !s) return fail(s.error());
    InterruptWatch interrupt;
    TerminalMode mode(fds.in, true, true);
    for (;;) {
        put(fds, std::string(message) + (default_value ? " [Y/n] " : " [y/N] "));
        auto line = read_line(fds.in, interrupt.fd());
        if (!line) return fail(end_of_prompt(fds, line).error());
        auto answer = unicode::to_lower(unicode::trim(*line));
        if (answer.empty()) return default_value;
        if (answer == "y" || answer == "yes") return true;
        if (answer == "n" || answer == "no") return false;
    }
}

Result<std::string> prompt_password(std::string_view message, std::optional<std::string> confirmation,
                                    TerminalFds fds) {
    if (auto s = require_terminal(fds); !s) return fail(s.error());
    // Raw and silent: Ctrl+C cancels here instead of ending the process with echo still off.
    TerminalMode mode(fds.in, false, false);
    auto read_secret = [&](std::string_view prompt) -> Result<std::string> {
        put(fds, std::string(prompt) + " ");
        std::string text;
        for (;;) {
            auto c = read_byte(fds.in);
            // Byte 4 is Ctrl+D, which ends the input only while nothing is typed; later it is
            // ignored like other control bytes.
            if (!c || (*c == 4 && text.empty())) {
                put(fds, "\n");
                return fail(std::string(kInputEnded));
            }
            if (*c == 3) {
                put(fds, "\n");
                return fail(std::string(kCancelled));
            }
            if (*c == '\r' || *c == '\n') break;
            if (*c == 127 || *c == 8) {
                drop_last_char(text);
            } else if (static_cast<unsigned char>(*c) >= 0x20) {
                // The comparison is unsigned so that the bytes of a multi-byte character, negative
                // where char is signed, are kept.
                text += *c;
            }
        }
        put(fds, "\n");
        return text;
    };
    for (;;) {
        auto first = read_secret(message);
        if (!first || !confirmation) return first;
        auto second = read_secret(*confirmation);
        if (!second) return second;
        if (*first == *second) return first;
        put(fds, "The two entries do not match. Try again.\n");
    }
}

Result<size_t> prompt_select(std::string_view message, const std::vector<std::string>& items, size_t initial,
                             TerminalFds fds) {
    if (auto s = require_terminal(fds); !s) return fail(s.error());
    if (items.empty()) return fail("There is nothing to choose from");
    TerminalMode mode(fds.in, false, false);

    std::string filter;
    std::vector<size_t> shown;
    size_t cursor = 0;
    size_t drawn_lines = 0;
    // shown holds indexes into items, cursor an index into shown. With red, green, blue and the
    // filter "Re", shown is {0, 1}; keeping 1 puts the cursor on green, while a kept item that was
    // filtered out sends it to the top.
    auto refilter = [&](std::optional<size_t> keep) {
        auto f = unicode::to_lower(filter);
        shown.clear();
        for (size_t i = 0; i < items.size(); ++i) {
            if (f.empty() || unicode::to_lower(items[i]).find(f) != std::string::npos) shown.push_back(i);
        }
        cursor = 0;
        if (keep) {
            auto it = std::ranges::find(shown, *keep);
            if (it != shown.end()) cursor = static_cast<size_t>(it - shown.begin());
        }
    };
    auto draw = [&] {
        std::string out;
        // The last draw left the cursor below its final line, so it goes up by the lines drawn and
        // clears from there: three items and the message make 4.
        if (drawn_lines > 0) out += "\x1b[" + std::to_string(drawn_lines) + "A";
        out += "\r\x1b[J";
        out += std::string(message) + " " + filter + "\n";
        for (size_t k = 0; k < shown.size(); ++k) {
            out += (k == cursor ? "> " : "  ") + items[shown[k]] + "\n";
        }
        drawn_lines = shown.size() + 1;
        put(fds, out);
    };
    // An initial past the end picks the last item; the list is not empty here, so the subtraction
    // cannot wrap.
    refilter(std::min(initial, items.size() - 1));
    draw();
    for (;;) {
        auto c = read_byte(fds.in);
        if (!c || *c == 3) return fail(std::string(c ? kCancelled : kInputEnded));
        if (*c == '\r' || *c == '\n') {
            // Nothing matches the filter, so there is no item under the cursor to return.
            if (shown.empty()) continue;
            size_t chosen = shown[cursor];
            put(fds, "\x1b[" + std::to_string(drawn_lines) + "A\r\x1b[J" + std::string(message) + " " + items[chosen] +
                         "\n");
            return chosen;
        }
        if (*c == 27) {
            // A lone Esc cancels; arrows arrive as Esc [ A at once.
            pollfd p{fds.in, POLLIN, 0};
            // Waits up to 50 ms for the rest of a sequence; silence means the key was Esc itself.
            if (::poll(&p, 1, 50) <= 0) return fail(std::string(kCancelled));
            auto next = read_byte(fds.in);
            if (!next || *next != '[') return fail(std::string(kCancelled));
            auto key = read_byte(fds.in);
            if (!key) return fail(std::string(kInputEnded));
            if (*key == 'A' && cursor > 0) --cursor;
            if (*key == 'B' && cursor + 1 < shown.size()) ++cursor;
        } else if (*c == 127 || *c == 8) {
            if (!filter.empty()) {
                drop_last_char(filter);
                refilter(shown.empty() ? std::nullopt : std::optional(shown[cursor]));
            }
        } else if (static_cast<unsigned char>(*c) >= 0x20) {
            filter += *c;
            refilter(shown.empty() ? std::nullopt : std::optional(shown[cursor]));
        }
        draw();
    }
}

}  // namespace tarvenix::platform
