/* The new version an update test installs: appends to the file that UPDATE_PROBE_OUT names
   its arguments, one per line, whether descriptor 100 is open, whether SIGTERM is blocked,
   the version it carries, why an update was rolled back when it was, and "probe=ran". Then, with
   UPDATE_PROBE_READY set, it writes that text's first byte ("R": the start is confirmed) where
   a restarted program confirms, when that is no standard stream, as the program does. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The marker every build carries; tests change the version in place. */
__attribute__((used)) static const char version_marker[] = "\x7f" "tarvenix-version=0.2.0\n";

int main(int argc, char** argv) {
    const char* path = getenv("UPDATE_PROBE_OUT");
    if (!path) return 3;
    FILE* out = fopen(path, "a");
    if (!out) return 4;
    for (int i = 1; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
    fprintf(out, "fd100=%s\n", fcntl(100, F_GETFD) == -1 ? "closed" : "open");
    sigset_t mask;
    sigprocmask(SIG_SETMASK, NULL, &mask);
    fprintf(out, "sigterm=%s\n", sigismember(&mask, SIGTERM) ? "blocked" : "open");
    const char* version = strchr(version_marker, '=') + 1;
    fprintf(out, "version=%.*s\n", (int)(strchr(version, '\n') - version), version);
    const char* failed = getenv("TARVENIX_UPDATE_FAILED");
    if (failed) fprintf(out, "rolled back=%s\n", failed);
    fprintf(out, "probe=ran\n");
    if (fclose(out) != 0) return 5;
    /* Only once all of the above is in the file: what the watcher does next (put the previous
       version back, start it) must come after it there. */
    const char* ready = getenv("TARVENIX_UPDATE_READY_FD");
    const char* say = getenv("UPDATE_PROBE_READY");
    if (ready && say && atoi(ready) > 2) {
        if (write(atoi(ready), say, 1) != 1) return 6;
    }
    return 0;
}
