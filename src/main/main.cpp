#include <csignal>
#include <string>
#include <vector>

#include "main/app.h"
#include "platform/executable.h"
#include "update/update_install.h"

int main(int argc, char** argv) {
    // A restart after an update runs through here first: it tries the new version.
    tarvenix::update::carry_out_restart_if_asked(argv);
    // Resolved before anything can replace the file (a self-update renames it).
    tarvenix::platform::executable_path();
    // A closed pipe or socket must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv, argv + argc);
    return tarvenix::main::finish(tarvenix::main::async_main(words));
}
