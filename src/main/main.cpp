#include <csignal>
#include <string>
#include <vector>

#include "main/app.h"
#include "platform/executable.h"

int main(int argc, char** argv) {
    // Resolved before anything can replace the file (a self-update renames it).
    tarvenix::platform::executable_path();
    // A closed pipe or socket must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv, argv + argc);
    return tarvenix::main::finish(tarvenix::main::async_main(words));
}
