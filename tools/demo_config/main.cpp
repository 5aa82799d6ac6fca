// varnel_demo_config: writes the configuration file of a demo installation.
//
//   varnel_demo_config --dir DIR --merchant ID --ftp HOST[:PORT] --user NAME
//                      --password TEXT --locations "1.1=Y|1.2=Y" [--interval MINUTES]
//                      [--run-now yes]
//
// Scheduling is by interval (default 10 minutes), no start-up delay, log
// level 5. "--run-now yes" asks the running service for a run at once, as
// the configurator's Run Now does.
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <cstdio>
#include <exception>
#include <map>
#include <string>

int main(int argc, char **argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    for (const char *required : {"--dir", "--merchant", "--ftp", "--user", "--password",
                                 "--locations"})
        if (!args.count(required)) {
            std::fprintf(stderr,
                         "usage: varnel_demo_config --dir DIR --merchant ID --ftp HOST[:PORT]"
                         " --user NAME --password TEXT --locations \"1.1=Y|1.2=Y\""
                         " [--interval MINUTES] [--run-now yes]\n");
            return 2;
        }
    try {
        SetExeDir(args["--dir"]);
        // The saved level is the running logger's.
        SetLogDir(ExeDir() + "logs/");
        InitLogging("varnel_demo_config", false);
        ApplyLogLevel(5);
        TConnectorSettings &s = ConnectorSettings;
        s.MerchantID = args["--merchant"];
        s.FTPHost = args["--ftp"];
        s.FTPUserName = args["--user"];
        s.FTPPassword = args["--password"];
        s.IncludedLocations = IncludedFromText(args["--locations"]);
        s.ScanScheduling = ScanSchedulingIntervals;
        const auto minutes = TryStrToInt(args.count("--interval") ? args["--interval"] : "10");
        s.ScanInterval = minutes.value_or(10) * 60000;
        s.DBConnectDelay = 0;
        s.SleepBegin = NoTime;
        s.SleepEnd = NoTime;
        s.RunImmediate = args.count("--run-now") && args["--run-now"] == "yes";
        SaveConfig();
        std::printf("Configuration written to %s\n", ConfigFilePath().c_str());
        DoneLogging();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "varnel_demo_config: %s\n", e.what());
        return 1;
    }
}
