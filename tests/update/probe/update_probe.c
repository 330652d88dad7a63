/* The new version an update test installs: writes its arguments, one per line, to the file
   that UPDATE_PROBE_OUT names, then whether descriptor 100 is open, whether SIGTERM is
   blocked, and "probe=ran". */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* path = getenv("UPDATE_PROBE_OUT");
    if (!path) return 3;
    FILE* out = fopen(path, "w");
    if (!out) return 4;
    for (int i = 1; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
    fprintf(out, "fd100=%s\n", fcntl(100, F_GETFD) == -1 ? "closed" : "open");
    sigset_t mask;
    sigprocmask(SIG_SETMASK, NULL, &mask);
    fprintf(out, "sigterm=%s\n", sigismember(&mask, SIGTERM) ? "blocked" : "open");
    fprintf(out, "probe=ran\n");
    return fclose(out) == 0 ? 0 : 5;
}
