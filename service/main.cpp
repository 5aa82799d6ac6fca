// Entry of VarnelRPro9Service. For now it starts logging, records its
// version and ends; the service host and the connector logic plug in here.
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVVersion.h"

#include <cstdio>

int main(int argc, char **argv) {
    SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    InitLogging("VarnelRPro9Service", false);
    const std::string version = FileVersionText(ProgramFilePath());
    LogMessage(1, "VarnelRPro9Service version " + version, LogTagInfo, "main");
    std::printf("VarnelRPro9Service %s: log directory %slogs/\n", version.c_str(),
                ExeDir().c_str());
    DoneLogging();
    return 0;
}
