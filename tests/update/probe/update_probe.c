/* The program an update test installs: appends to the file that UPDATE_PROBE_OUT names its
   arguments, one per line, whether descriptor 100 is open, whether SIGTERM is blocked, the
   version it carries, "tried by=<parent>" when it runs as a trial of a restart (it was given
   where to confirm its start) or else "pid=<its own>", why an update was rolled back when it
   was, and "probe=ran". A trial then writes the first byte of UPDATE_PROBE_READY ("R": the start
   is confirmed) where it confirms, when that is no standard stream, as the program does; with
   UPDATE_PROBE_HANG set it then waits forever, and it ends with status 0, or 3 when it confirmed
   nothing. Any other run ends with the status UPDATE_PROBE_EXIT names (default 0). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The marker every build carries; tests change the version in place. */
__attribute__((used)) static const char version_marker[] =
    "\x7f"
    "tarvenix-version=0.2.0\n";

int main(int argc, char** argv) {
    const char* path = getenv("UPDATE_PROBE_OUT");
    if (!path) return 3;
    FILE* out = fopen(path, "a");
    if (!out) return 4;
    const char* ready = getenv("TARVENIX_UPDATE_READY_FD");
    for (int i = 1; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
    fprintf(out, "fd100=%s\n", fcntl(100, F_GETFD) == -1 ? "closed" : "open");
    sigset_t mask;
    sigprocmask(SIG_SETMASK, NULL, &mask);
    fprintf(out, "sigterm=%s\n", sigismember(&mask, SIGTERM) ? "blocked" : "open");
    const char* version = strchr(version_marker, '=') + 1;
    fprintf(out, "version=%.*s\n", (int)(strchr(version, '\n') - version), version);
    if (ready) {
        fprintf(out, "tried by=%d\n", (int)getppid());
    } else {
        fprintf(out, "pid=%d\n", (int)getpid());
    }
    const char* failed = getenv("TARVENIX_UPDATE_FAILED");
    if (failed) fprintf(out, "rolled back=%s\n", failed);
    fprintf(out, "probe=ran\n");
    if (fclose(out) != 0) return 5;
    if (!ready) {
        const char* status = getenv("UPDATE_PROBE_EXIT");
        return status ? atoi(status) : 0;
    }
    /* Only once all of the above is in the file: what the restart does next (put the previous
       version back, start it) must come after it there. */
    const char* say = getenv("UPDATE_PROBE_READY");
    if (say && atoi(ready) > 2) {
        if (write(atoi(ready), say, 1) != 1) return 6;
    }
    if (getenv("UPDATE_PROBE_HANG")) {
        for (;;) pause();
    }
    return say ? 0 : 3;
}
