#include "approval/console.h"

#include <cerrno>
#include <optional>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvenix::approval {
namespace {

constexpr char kCtrlC = 3;

void put(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// While reading an answer from a terminal, Ctrl+C ends the line like Enter instead of
// raising SIGINT, so it can be taken as a refusal. Line editing and echo stay as they are.
class CtrlCEndsLine {
public:
    explicit CtrlCEndsLine(int fd) : fd_(fd) {
        if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        t.c_lflag |= ICANON;
        t.c_cc[VEOL] = kCtrlC;
        active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ~CtrlCEndsLine() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    CtrlCEndsLine(const CtrlCEndsLine&) = delete;
    CtrlCEndsLine& operator=(const CtrlCEndsLine&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One answer line; nullopt when the operator cancelled, reading failed (a signal included) or
// the input ended before a line end: a "y" cut off by end of input is no answer.
std::optional<std::string> read_answer(int fd) {
    std::string line;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == kCtrlC) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// Trimmed and in ASCII lower case.
std::string normalized(std::string_view answer) {
    constexpr std::string_view kBlank = " \t\r";
    size_t first = answer.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    answer = answer.substr(first, answer.find_last_not_of(kBlank) - first + 1);
    std::string out;
    for (char c : answer) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

}  // namespace

bool ConsoleApprovalProvider::request_tool_approval(std::string_view agent, std::string_view tool,
                                                    const nlohmann::json& input, std::string_view) {
    return confirm(tool_request_text(agent, tool, input) + "\nApprove?");
}

bool ConsoleApprovalProvider::request_plan_approval(std::string_view agent, std::string_view plan,
                                                    std::span<const std::string> tools, std::string_view) {
    return confirm(fmt::format("{}:\n{}\nApprove this plan?", plan_heading(agent, tools), plan));
}

bool ConsoleApprovalProvider::confirm(std::string_view question) const {
    CtrlCEndsLine mode(fds_.in);
    put(fds_.out, std::string(question) + " [y/N] ");
    for (;;) {
        auto line = read_answer(fds_.in);
        if (!line) {
            put(fds_.out, "\n");
            return false;
        }
        auto answer = normalized(*line);
        if (answer.empty() || answer == "n" || answer == "no") return false;
        if (answer == "y" || answer == "yes") return true;
        put(fds_.out, "Please answer y or n. [y/N] ");
    }
}

}  // namespace tarvenix::approval
