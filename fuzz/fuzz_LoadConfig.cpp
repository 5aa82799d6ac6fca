// Feeds arbitrary bytes to LoadConfig as the configuration file. Whatever
// loads must also survive a save and load unchanged (times at the minute,
// which is what the file keeps).
#include "uHVGeneral.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string Dir;

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "round trip changed %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/varnel-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    Dir = pattern;
    SetExeDir(Dir);
    return 0;
}

namespace {

void WriteInput(const std::uint8_t *data, std::size_t size) {
    std::ofstream out(ConfigFilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Every field of `again` matches `first`; the service's own two fields only
// when `serviceFields` is set.
void CheckSame(const TConnectorSettings &first, const TConnectorSettings &again,
               bool serviceFields) {
    Check(again.IncludedLocations == first.IncludedLocations, "Included");
    Check(again.MerchantID == first.MerchantID, "merchantid");
    Check(again.ScanScheduling == first.ScanScheduling, "scanscheduling");
    Check(again.ScanInterval == first.ScanInterval, "scaninterval");
    Check(TimeOfDayText(again.SleepBegin) == TimeOfDayText(first.SleepBegin), "sleepbegin");
    Check(TimeOfDayText(again.SleepEnd) == TimeOfDayText(first.SleepEnd), "sleepend");
    for (int day = 0; day < 7; ++day)
        for (int slot = 0; slot < 6; ++slot)
            Check((again.ScheduleTimes[day][slot] <= -0.5) ==
                          (first.ScheduleTimes[day][slot] <= -0.5) &&
                      TimeOfDayText(again.ScheduleTimes[day][slot]) ==
                          TimeOfDayText(first.ScheduleTimes[day][slot]),
                  "weekday time");
    Check(again.IncludeItemDescription == first.IncludeItemDescription, "includeitemdescription");
    Check(again.DBHostName == first.DBHostName, "dbhostname");
    Check(again.DBConnectDelay == first.DBConnectDelay, "dbconnectdelay");
    Check(again.DebugMode == first.DebugMode, "debug");
    if (serviceFields)
        Check(again.RunImmediate == first.RunImmediate, "runimmediate");
    Check(again.FTPHost == first.FTPHost, "ftphost");
    Check(again.FTPUserName == first.FTPUserName, "ftpusername");
    Check(again.FTPPassword == first.FTPPassword, "ftppassword");
    Check(again.RestartOnMissingData == first.RestartOnMissingData, "restartonmissingdata");
    Check(again.NotifyOnStartup == first.NotifyOnStartup, "notifyonstartup");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    WriteInput(data, size);
    ConnectorSettings = TConnectorSettings{};
    bool changed = false;
    if (!LoadConfig(changed))
        return 0;
    const TConnectorSettings first = ConnectorSettings;
    SaveConfig();
    ConnectorSettings = TConnectorSettings{};
    Check(LoadConfig(changed), "loadability");
    CheckSame(first, ConnectorSettings, true);

    // The service's save of the same input changes its two fields and
    // nothing else.
    WriteInput(data, size);
    ConnectorSettings = TConnectorSettings{};
    Check(LoadConfig(changed), "loadability");
    const TDateTime query = EncodeDateTime(2026, 12, 3, 10, 30, 15);
    ConnectorSettings.LastQuery = query;
    ConnectorSettings.RunImmediate = !first.RunImmediate;
    SaveServiceFields();
    ConnectorSettings = TConnectorSettings{};
    Check(LoadConfig(changed), "loadability after the service's save");
    CheckSame(first, ConnectorSettings, false);
    Check(ConnectorSettings.RunImmediate != first.RunImmediate, "runimmediate (service)");
    Check(ConnectorSettings.LastQuery > query - OneMillisecond &&
              ConnectorSettings.LastQuery < query + OneMillisecond,
          "lastquery (service)");
    return 0;
}
