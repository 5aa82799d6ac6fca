// When the next run is due: by a fixed interval, or by up to six times of
// day for each weekday, or at once after a run-immediately request.
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <tuple>

#include <sys/stat.h>

namespace {

const char *const Area = "Connector.SetTimerInterval";
// A shorter interval (0, negative) would run and upload every second.
constexpr int ShortestScanIntervalMs = 60000;

std::string NextRunText(TDateTime value) { return FormatDateTime("mm/dd/yyyy hh:nn:ss", value); }

// A time of day in whole seconds. It is taken to the millisecond first, so
// that 14:00 stored as a fraction a hair below 14/24 still counts as 14:00.
std::int64_t WholeSeconds(double timeOfDay) {
    return std::llround(timeOfDay * MSecsPerDay) / 1000;
}

// The settings file's identity, modification time and size: any save
// (written in place or renamed over it) changes them.
std::tuple<long long, long long, long long> SettingsFileStamp() {
    struct stat st {};
    if (::stat(ConfigFilePath().c_str(), &st) != 0)
        return {};
    return {static_cast<long long>(st.st_ino),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size)};
}

} // namespace

void TdlgConnectorLogic::SetTimerInterval() {
    LogMessage(9, "BEGIN", LogTagEnter, Area);
    LogMessage(2, "Calculating next start time", LogTagInfo, Area);
    try {
        TConnectorSettings &s = ConnectorSettings;
        // A settings file saved since the flag could not be cleared holds a
        // new request (the configurator sets the flag with every save).
        if (FRunImmediateServed && SettingsFileStamp() != FRunImmediateServedFile)
            FRunImmediateServed = false;
        if (s.RunImmediate && FRunImmediateServed) {
            // The request was served; only its flag is still in the file,
            // which could not be saved. The schedule (a failed run's pause
            // included) stays as it is: no run per reload.
            s.RunImmediate = false;
            if (ClearRunImmediateFlag()) {
                FRunImmediateServed = false;
                LogMessage(1, "The run-immediately flag is cleared in the settings now",
                           LogTagInfo, Area);
            }
            LogMessage(9, "END", LogTagExit, Area);
            return;
        }
        if (s.RunImmediate) {
            LogMessage(1, "Run Immediate detected; setting run time to Now", LogTagInfo, Area);
            FNextRun = Now();
            FRemainingSeconds = 0;
            s.RunImmediate = false;
            // Served once, whether or not the flag can be cleared.
            FRunImmediateServed = !ClearRunImmediateFlag();
            FRunImmediateServedFile = SettingsFileStamp();
        } else {
            switch (s.ScanScheduling) {
            case ScanSchedulingIntervals:
                ScheduleByInterval();
                break;
            case ScanSchedulingTimes: {
                const TDateTime now = Now();
                const int d = DayOfWeek(now);
                const double t = TimeOfDay(now);
                double target = 0;
                bool found = FindSlotOnDay(d, d, t, target);
                int day = d + 1;
                int dayValue = d + 1;
                while (!found && day <= 7) {
                    found = FindSlotOnDay(day, dayValue, 0, target);
                    if (!found) {
                        ++day;
                        ++dayValue;
                    }
                }
                // Sunday of the next week up to today's weekday: today's
                // slots that are already past come round again.
                day = 1;
                while (!found && day <= d) {
                    found = FindSlotOnDay(day, dayValue, 0, target);
                    if (!found) {
                        ++day;
                        ++dayValue;
                    }
                }
                if (found) {
                    char text[160];
                    std::snprintf(text, sizeof text,
                                  "Calculating next interval: target=[%5.4f] thisday=[%d] "
                                  "thistime=[%5.4f]",
                                  target, d, t);
                    LogMessage(9, text, LogTagInfo, Area);
                    // Whole milliseconds first: the times are stored to the
                    // millisecond, and plain truncation of the fraction
                    // would lose a second to rounding noise.
                    const double ms = std::round((target - d - t) * MSecsPerDay);
                    const double seconds = std::trunc(ms / 1000);
                    if (seconds > std::numeric_limits<std::int32_t>::max() ||
                        seconds < std::numeric_limits<std::int32_t>::min())
                        throw ERangeError("Range check error");
                    FIntervalSeconds = static_cast<int>(seconds);
                    FNextRun = std::floor(now) + (target - d);
                } else {
                    LogMessage(9, "No times configured, setting next batch in 24 hours",
                               LogTagInfo, Area);
                    FIntervalSeconds = 86400;
                    FNextRun = now + 1;
                }
                break;
            }
            default:
                LogMessage(1, "Schedule type is invalid!  Switching to schedule by interval...",
                           LogTagInfo, Area);
                ScheduleByInterval();
                break;
            }
            FRemainingSeconds = FIntervalSeconds;
        }
        FTitle = "Idle.  Next run will start at " + NextRunText(FNextRun) + ", timer set to " +
                 std::to_string(FIntervalSeconds) + " seconds";
        LogMessage(1, FTitle, LogTagInfo, Area);
        PublishNextRun();
        LogMessage(9, "END", LogTagExit, Area);
    } catch (const std::exception &e) {
        LogException(e, Area);
        throw;
    }
}

bool TdlgConnectorLogic::ClearRunImmediateFlag() {
    try {
        // Only the service's own fields: a save of the configurator made
        // meanwhile stays.
        SaveServiceFields();
        return true;
    } catch (const std::exception &e) {
        if (!FRunImmediateServed)
            LogMessage(0,
                       std::string("The run-immediately flag could not be cleared in the "
                                   "settings: ") +
                           e.what() +
                           "; the run starts once, and the flag is cleared when the settings "
                           "can be saved",
                       LogTagWarning, Area);
        return false;
    }
}

void TdlgConnectorLogic::ScheduleByInterval() {
    TConnectorSettings &s = ConnectorSettings;
    LogMessage(1, "Scheduling by interval", LogTagInfo, Area);
    const int interval = std::max(s.ScanInterval, ShortestScanIntervalMs);
    FIntervalSeconds = interval / 1000;
    const int delay = s.DBConnectDelay;
    if (delay > 0)
        LogMessage(1, "Factoring in Oracle delay of " + std::to_string(delay) + " seconds",
                   LogTagInfo, Area);
    // Only the first computation after a load considers the delay.
    s.DBConnectDelay = 0;
    const double wait = std::max(static_cast<double>(delay) * 1000.0,
                                 static_cast<double>(interval));
    FNextRun = Now() + wait / MSecsPerDay;
    const double time = TimeOfDay(FNextRun);
    if (s.SleepBegin < time && time < s.SleepEnd) {
        FNextRun = std::floor(FNextRun) + s.SleepEnd;
        LogMessage(1,
                   "Next run will be after the configured sleep period, starting at " +
                       NextRunText(FNextRun),
                   LogTagInfo, Area);
    }
}

bool TdlgConnectorLogic::FindSlotOnDay(int day, int dayValue, double threshold, double &target) {
    const auto &dayTimes = ConnectorSettings.ScheduleTimes[day - 1];
    const std::int64_t thresholdSeconds = WholeSeconds(threshold);
    for (const TDateTime slot : dayTimes) {
        if (slot <= -0.5)
            continue;
        if (WholeSeconds(slot) > thresholdSeconds) {
            target = dayValue + slot;
            return true;
        }
    }
    return false;
}
