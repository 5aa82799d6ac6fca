// The settings of the connector and the configuration file that the service
// and the configurator share: ExeDir + "Varnelconnector.cfg", key=value
// lines in Windows-1252 ended by CR LF, every byte XOR ConfigFileMask.
//
// ConnectorSettings, SaveConfig, SaveServiceFields and LoadConfig belong to
// the program's main thread (the one that runs its window messages and
// timers). Between the two programs, a save replaces the file in one
// rename, so a reader sees either the old file or the new one, never a
// part of either; and every save holds an exclusive flock on the lock file
// beside the real settings file ("Varnelconnector.cfg.lock", mode 0660), so
// the service's read-modify-write never interleaves with the
// configurator's save.
#pragma once

#include "uHVDateTime.h"
#include "uHVExceptions.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A time-of-day setting that holds no time.
inline constexpr TDateTime NoTime = -1.0;

// Byte that every byte of the configuration file is combined with.
inline constexpr std::uint8_t ConfigFileMask = 0x5A;

inline constexpr const char *ConfigFileName = "Varnelconnector.cfg";

// Built-in FTP account of the partner, restored whenever the file leaves a
// value empty.
inline constexpr const char *DefaultFTPHost = "ftp.tessary.com";
inline constexpr const char *DefaultFTPUserName = "retailproVarnel";
inline constexpr const char *DefaultFTPPassword = "Vr9x4TqLm2Kp8Wz3Hn6Jc5Bd7";

// Scheduling modes of ScanScheduling.
inline constexpr int ScanSchedulingIntervals = 0;
inline constexpr int ScanSchedulingTimes = 1;

// A save could not create, write or replace the configuration file.
class EConfigError : public Exception {
public:
    using Exception::Exception;
};

struct TConnectorSettings {
    // "<sbs>.<store>=Y" or "=N", one entry per Retail Pro location.
    std::vector<std::string> IncludedLocations;
    std::string MerchantID;
    int ScanScheduling = ScanSchedulingTimes;
    int ScanInterval = 600000; // milliseconds
    TDateTime SleepBegin = 0;
    TDateTime SleepEnd = OneSecond;
    bool IncludeItemDescription = false;
    TDateTime LastQuery = 0;
    // [weekday 0 = Sunday .. 6 = Saturday][slot 0..5]
    std::array<std::array<TDateTime, 6>, 7> ScheduleTimes = AllNoTime();
    bool RunImmediate = false;
    std::string DBHostName;
    int DBConnectDelay = 120; // seconds
    bool DebugMode = false;
    std::string FTPHost = DefaultFTPHost;
    std::string FTPUserName = DefaultFTPUserName;
    std::string FTPPassword = DefaultFTPPassword;
    bool RestartOnMissingData = false;
    bool NotifyOnStartup = false;
    // The settings of the last parsed file, one "key=value" line each, with
    // the FTP password masked; written to the log at service start.
    std::string LoadedConfigText = "[not loaded]";

    static std::array<std::array<TDateTime, 6>, 7> AllNoTime() {
        std::array<std::array<TDateTime, 6>, 7> times{};
        for (auto &day : times)
            day.fill(NoTime);
        return times;
    }
};

// The process-wide settings record.
extern TConnectorSettings ConnectorSettings;

// ExeDir() + "Varnelconnector.cfg".
std::string ConfigFilePath();

// Largest settings file that LoadConfig reads; a larger one is refused
// without being read.
inline constexpr std::size_t MaxConfigFileSize = 1024 * 1024;

// How long a save waits for the settings lock (`Varnelconnector.cfg.lock`)
// before it fails with EConfigError naming the lock file: 30 seconds, or
// what SetConfigLockWait (tests) set.
inline constexpr std::chrono::milliseconds DefaultConfigLockWait{30000};
void SetConfigLockWait(std::chrono::milliseconds wait);

// The configurator's save: writes every setting and the current log level,
// replacing the file whole under the settings lock (temporary file beside
// the real file, flushed, renamed over it; see ReplaceFileAtomically for
// symbolic links, group and mode; a new file is 0660, never readable by
// others as it holds the FTP password). Throws EConfigError naming the
// file; also, leaving the file as it was, when the new file would be larger
// than MaxConfigFileSize, so that no save ever writes what a load refuses
// (every save, SaveServiceFields's included).
void SaveConfig();

// What ChangeConfig did.
struct TConfigChange {
    // The keys whose text in the file differs from what the file held, in
    // the file's order; empty when every value equals what is saved, and
    // then nothing was written.
    std::vector<std::string> Keys;
    // There was no file, or an empty one; the keys are then every line the
    // new file holds.
    bool Created = false;
};

// A change of some settings, as the command line makes it: under the
// settings lock, loads the file into ConnectorSettings (an absent or empty
// file leaves the record as it is; a time of day the file leaves out is
// NoTime, not the value held before), calls `change`, and compares every key's
// text with what the file holds for it (the first line of that key, as a
// load finds it; an empty text and no line are the same). When all are the
// same the file is not touched (same inode, same bytes, same time).
// Otherwise the whole record is written as SaveConfig does. When `change`
// throws, nothing is written and the exception goes on; an existing file
// that cannot be read raises EConfigError and is never overwritten; so does
// a record whose file would be larger than MaxConfigFileSize (the message
// names the longest value's key). The log level written is
// SavedLogLevel(): the file's own in a process without a logger.
TConfigChange ChangeConfig(const std::function<void()> &change);

// The service's save. Under the settings lock it reads the file again and
// writes back only what the service itself changes: `lastquery` and
// `runimmediate`, each only when ConnectorSettings holds another value than
// the one last loaded or saved by this process (so that a run-immediately
// request the configurator saved during a run survives). Every other line
// stays as the file holds it. Without a file (or with an empty one) it
// writes the whole record, as SaveConfig. Throws EConfigError naming the
// file, also when the file exists but cannot be read: it is never
// overwritten then.
void SaveServiceFields();

// Reads the file into ConnectorSettings and applies its log level. True
// only when the file was parsed. ConfigChanged is set when the interval or
// any time of day differs from what was held. Never throws: failures are
// logged and give false. A file larger than MaxConfigFileSize is refused
// unread.
bool LoadConfig(bool &ConfigChanged);

// Why the last LoadConfig could not read an existing settings file
// (permission denied, an I/O error, too large); empty when the file was read
// or does not exist.
const std::string &LastConfigLoadError();

// Start-up of the unit: starts logging under `moduleName`, logs the
// versions of both program files and the directories, resets the weekly
// times. Shutdown ends logging.
void ConnectorCommonStartup(const std::string &moduleName);
void ConnectorCommonShutdown();

// Every setting of `s` (and the log level) as the file's key and the text the
// file holds for it, in the file's order; the value is empty where the file
// leaves the key out (a time of day not set, an empty text). Passwords are
// not masked.
std::vector<std::pair<std::string, std::string>> SettingsLines(const TConnectorSettings &s,
                                                               int logLevel);

// The log level ChangeConfig writes and -settings shows: the process
// logger's, or, in a process that runs no logger (the command line), the
// level last applied (by LoadConfig from the file; 1 before any).
int SavedLogLevel();

// The key of a weekly time: "<weekday>time<slot + 1>", weekday 0 = "sunday".
std::string WeekdayTimeKey(int day, int slot);

// The text forms used in the file, exposed for the configurator and tests.
std::string IncludedToText(const std::vector<std::string> &entries);
std::vector<std::string> IncludedFromText(std::string_view text);
// "hh:nn AM" on the 12-hour clock.
std::string TimeOfDayText(TDateTime value);
// Hours and minutes, optional seconds and milliseconds, optional AM/PM in
// any case (then the 12-hour clock). std::nullopt when it does not parse.
std::optional<TDateTime> ParseTimeOfDay(std::string_view text);
