// The built program on a pseudo-terminal, as an operator at a terminal runs it: keys typed in,
// the screen read as it comes. The screen keeps the program's own text: the carriage returns
// the terminal adds to line ends are left out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::testing {

class PtyProgram {
public:
    // Runs the program with `args` in the current environment with NO_COLOR=1.
    explicit PtyProgram(std::vector<std::string> args);
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool started() const { return pid_ > 0; }
    void type(std::string_view keys);
    // Reads until the screen shows `text` `times` times; false after about 20 s or at the end
    // of the output.
    bool expect(std::string_view text, size_t times = 1);
    // How often the screen read so far shows `text`.
    size_t count(std::string_view text) const;
    // The exit status once the program has ended and its output is read; -1 when it is still
    // running after about 20 s, or ended by a signal.
    int finish();
    const std::string& screen() const { return screen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
};

}  // namespace tarvenix::testing
