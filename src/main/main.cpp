#include <cstdio>

#include "common/log.h"
#include "platform/executable.h"

int main(int, char**) {
    tarvenix::platform::executable_path();
    tarvenix::log::init();
    std::printf("Tarvenix - a personal AI-agent host\n\nThe commands are not installed in this build yet.\n");
    return 0;
}
