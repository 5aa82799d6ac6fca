// Logs one line of each tag into the log folder given as the first argument,
// then ends: the journal tests run it with systemd's environment and look at
// what reaches standard error.
#include "uHVLogging.h"

int main(int argc, char *argv[]) {
    if (argc < 2)
        return 2;
    SetLogDir(argv[1]);
    InitLogging("JournalWriter", false);
    ApplyLogLevel(9);
    LogMessage(1, "an informative line", LogTagInfo, "Journal.Test");
    LogMessage(1, "a warning line", LogTagWarning, "Journal.Test");
    LogMessage(0, "an error line\nwith a second line", LogTagError, "Journal.Test");
    LogMessage(9, "a debug line", LogTagDebug, "Journal.Test");
    LogEnter(9, "Journal.Test");
    // Above the threshold: not written, not echoed.
    ApplyLogLevel(0);
    LogMessage(1, "a warning above the level", LogTagWarning, "Journal.Test");
    DoneLogging();
    return 0;
}
