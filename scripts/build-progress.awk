# Passes a Ninja build's output through and writes a line to `progress` at each tenth of the
# steps, so a build whose output is held back still shows that it goes on. Appended: the
# descriptor may be a log file, which opening it to write would cut.
{ print; fflush() }
/^\[[0-9]+\/[0-9]+\]/ {
    split(substr($1, 2, length($1) - 2), step, "/")
    tenth = int(step[1] * 10 / step[2])
    if (tenth > shown) {
        shown = tenth
        printf "%s: %d of %d steps built\n", tree, step[1], step[2] >> progress
        fflush(progress)
    }
}
