#include "uVarnelRPro9ConnectorCommon.h"

#include "uHVCodePage.h"
#include "uHVFileStore.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVVersion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/stat.h>

TConnectorSettings ConnectorSettings;

namespace {

constexpr const char *WeekdayKeyNames[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                            "thursday", "friday", "saturday"};

} // namespace

std::string WeekdayTimeKey(int day, int slot) {
    return std::string(WeekdayKeyNames[day]) + "time" + std::to_string(slot + 1);
}

namespace {

bool IsNoTime(TDateTime value) { return value <= -0.5; }

void Unmask(std::string &bytes) {
    for (char &c : bytes)
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ ConfigFileMask);
}

// Lines of a text: CR LF, a lone CR and a lone LF each end a line; a line
// end at the very end does not start another line.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

// The value of the first line whose text before its first "=" equals `key`
// (without regard to case); nullopt when there is none.
std::optional<std::string> FindValue(const std::vector<std::string> &lines, std::string_view key) {
    for (const std::string &line : lines) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (SameText(std::string_view(line).substr(0, eq), key))
            return line.substr(eq + 1);
    }
    return std::nullopt;
}

std::string ValueOf(const std::vector<std::string> &lines, std::string_view key) {
    return FindValue(lines, key).value_or(std::string());
}

int IntValueOf(const std::vector<std::string> &lines, std::string_view key, int fallback) {
    return TryStrToInt(ValueOf(lines, key)).value_or(fallback);
}

// Reads a time-of-day key; an absent or unreadable value keeps the field.
void LoadTimeOfDay(const std::vector<std::string> &lines, std::string_view key, TDateTime &field,
                   bool &changed) {
    const auto parsed = ParseTimeOfDay(ValueOf(lines, key));
    if (!parsed)
        return;
    if (*parsed != field)
        changed = true;
    field = *parsed;
}

std::string MaskedForLog(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && eq + 1 < line.size() &&
            SameText(std::string_view(line).substr(0, eq), "ftppassword"))
            text += line.substr(0, eq + 1) + "********";
        else
            text += line;
        text += "\r\n";
    }
    return text;
}

// Replaces the file whole: a reader sees the old or the new file, never a
// part of either, also after a crash mid-write. A new file is shared with
// the group and nobody else (it holds the FTP password); an existing one
// keeps its group and mode.
void ReplaceFile(const std::string &path, const std::string &bytes) {
    // A file that every later load would refuse stops the service: it is
    // never written.
    if (bytes.size() > MaxConfigFileSize)
        throw EConfigError("Cannot save the settings: \"" + path + "\" would be " +
                           std::to_string(bytes.size()) + " bytes long, more than the " +
                           std::to_string(MaxConfigFileSize) + " bytes that a load reads");
    try {
        ReplaceFileAtomically(path, bytes, 0660);
    } catch (const EFileStoreError &e) {
        throw EConfigError(e.what());
    }
}

std::chrono::milliseconds GConfigLockWait = DefaultConfigLockWait;

std::string WaitText(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0)
        return std::to_string(wait.count() / 1000) + " seconds";
    return std::to_string(wait.count()) + " ms";
}

// The lock that every save holds, beside the file the settings path leads
// to (it may be the package's link into a data folder). 0660: the service
// account and the administrators of its group all take it; a read-only
// descriptor is enough for flock. A holder that keeps it longer than
// ConfigLockWait fails the save instead of stalling the caller.
class TConfigSaveLock {
public:
    TConfigSaveLock() {
        try {
            FLock = std::make_unique<TFileLock>(SafeFileTarget(ConfigFilePath()) + ".lock", 0660);
            if (!FLock->LockWithin(TFileLock::Exclusive, GConfigLockWait))
                throw EConfigError("Cannot save the settings: another program has held \"" +
                                   FLock->Path() + "\" for more than " + WaitText(GConfigLockWait));
        } catch (const EFileStoreError &e) {
            throw EConfigError(e.what());
        }
    }

private:
    std::unique_ptr<TFileLock> FLock;
};

// The fields the service saves, as this process last read or wrote them.
struct TServiceFields {
    bool Known = false;
    TDateTime LastQuery = 0;
    bool RunImmediate = false;
};
TServiceFields GServiceFields;

void RememberServiceFields() {
    GServiceFields = {true, ConnectorSettings.LastQuery, ConnectorSettings.RunImmediate};
}

std::string GLastLoadError;

// Sets the first line of `key` (any case) to `value`, or adds one.
void SetLine(std::vector<std::string> &lines, std::string_view key, const std::string &value) {
    const std::string line = std::string(key) + "=" + value;
    for (std::string &existing : lines) {
        const auto eq = existing.find('=');
        if (eq != std::string::npos && SameText(std::string_view(existing).substr(0, eq), key)) {
            existing = line;
            return;
        }
    }
    lines.push_back(line);
}

bool NeedsQuotes(const std::string &entry) {
    for (const char c : entry)
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '|')
            return true;
    return false;
}

// Blanks and control characters (NUL included) separate entries.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

} // namespace

std::string ConfigFilePath() { return ExeDir() + ConfigFileName; }

std::string IncludedToText(const std::vector<std::string> &entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            text += '|';
        const std::string &entry = entries[i];
        if (!NeedsQuotes(entry)) {
            text += entry;
            continue;
        }
        text += '"';
        for (const char c : entry) {
            if (c == '"')
                text += '"';
            text += c;
        }
        text += '"';
    }
    return text;
}

std::vector<std::string> IncludedFromText(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t p = 0;
    while (p < text.size() && IsBlank(text[p]))
        ++p;
    while (p < text.size()) {
        std::string entry;
        if (text[p] == '"') {
            ++p;
            while (p < text.size()) {
                if (text[p] == '"') {
                    if (p + 1 < text.size() && text[p + 1] == '"') {
                        entry += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                entry += text[p++];
            }
        } else {
            const std::size_t start = p;
            while (p < text.size() && static_cast<unsigned char>(text[p]) > ' ' && text[p] != '|')
                ++p;
            entry.assign(text.substr(start, p - start));
        }
        entries.push_back(std::move(entry));
        while (p < text.size() && IsBlank(text[p]))
            ++p;
        if (p < text.size() && text[p] == '|') {
            if (p + 1 >= text.size())
                entries.emplace_back();
            do
                ++p;
            while (p < text.size() && IsBlank(text[p]));
        }
    }
    return entries;
}

std::string TimeOfDayText(TDateTime value) {
    const TDateTimeParts parts = DecodeDateTime(value);
    const bool pm = parts.Hour >= 12;
    int hour = parts.Hour % 12;
    if (hour == 0)
        hour = 12;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d %s", hour, parts.Minute, pm ? "PM" : "AM");
    return text;
}

std::optional<TDateTime> ParseTimeOfDay(std::string_view text) {
    std::string s = Trim(text);
    if (s.empty())
        return std::nullopt;
    // An AM or PM designator at the end, with or without a blank before it.
    int ampm = 0;
    if (s.size() >= 2) {
        const std::string tail = UpperCase(s.substr(s.size() - 2));
        if (tail == "AM" || tail == "PM") {
            ampm = tail == "AM" ? 1 : 2;
            s = Trim(s.substr(0, s.size() - 2));
        }
    }
    // hh:nn[:ss[.zzz]]
    int fields[4] = {0, 0, 0, 0};
    int count = 0;
    std::size_t p = 0;
    while (count < 4) {
        const std::size_t start = p;
        long value = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 4)
            value = value * 10 + (s[p++] - '0');
        if (p == start)
            return std::nullopt;
        fields[count++] = static_cast<int>(value);
        if (p == s.size())
            break;
        const char sep = s[p];
        if ((count < 3 && sep == ':') || (count == 3 && (sep == '.' || sep == ':')))
            ++p;
        else
            return std::nullopt;
    }
    if (p != s.size() || count < 2)
        return std::nullopt;
    int hour = fields[0];
    if (ampm != 0) {
        if (hour > 12)
            return std::nullopt;
        if (hour == 12)
            hour = 0;
        if (ampm == 2)
            hour += 12;
    }
    if (hour > 23 || fields[1] > 59 || fields[2] > 59 || fields[3] > 999)
        return std::nullopt;
    return (hour * 3600000.0 + fields[1] * 60000.0 + fields[2] * 1000.0 + fields[3]) / MSecsPerDay;
}

int SavedLogLevel() {
    const int level = CurrentLogLevel();
    return level >= 0 ? level : DefaultLogLevel();
}

std::vector<std::pair<std::string, std::string>> SettingsLines(const TConnectorSettings &s,
                                                               int logLevel) {
    std::vector<std::pair<std::string, std::string>> lines;
    const auto add = [&lines](std::string_view key, const std::string &value) {
        lines.emplace_back(std::string(key), value);
    };
    const auto addTime = [&add](std::string_view key, TDateTime value) {
        add(key, IsNoTime(value) ? std::string() : TimeOfDayText(value));
    };
    add("Included", IncludedToText(s.IncludedLocations));
    add("merchantid", Trim(s.MerchantID));
    add("scanscheduling", std::to_string(s.ScanScheduling));
    add("scaninterval", std::to_string(s.ScanInterval));
    addTime("sleepbegin", s.SleepBegin);
    addTime("sleepend", s.SleepEnd);
    add("includeitemdescription", s.IncludeItemDescription ? "1" : "0");
    add("lastquery", UtcTimestampText(s.LastQuery));
    for (int day = 0; day < 7; ++day)
        for (int slot = 0; slot < 6; ++slot)
            addTime(WeekdayTimeKey(day, slot), s.ScheduleTimes[day][slot]);
    add("loglevel", std::to_string(logLevel));
    add("runimmediate", s.RunImmediate ? "1" : "0");
    add("dbhostname", s.DBHostName);
    add("dbconnectdelay", std::to_string(s.DBConnectDelay));
    add("debug", s.DebugMode ? "1" : "0");
    add("ftphost", s.FTPHost);
    add("ftpusername", s.FTPUserName);
    add("ftppassword", s.FTPPassword);
    add("restartonmissingdata", BoolToText(s.RestartOnMissingData));
    add("notifyonstartup", BoolToText(s.NotifyOnStartup));
    return lines;
}

namespace {

// The whole record as the masked bytes of the file.
std::string RecordBytes(int logLevel) {
    LogMessage(9, "Writing config values to list", LogTagInfo, "SaveConfig");
    std::vector<std::string> lines;
    for (const auto &[key, value] : SettingsLines(ConnectorSettings, logLevel))
        if (!value.empty())
            lines.push_back(key + "=" + value);

    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    std::string bytes = Utf8ToAnsi(text);
    LogMessage(9, "Encrypting list", LogTagInfo, "SaveConfig");
    Unmask(bytes);
    return bytes;
}

// Writes the masked bytes of the whole record; the caller holds the
// settings lock.
void WriteRecordBytes(const std::string &bytes) {
    LogMessage(9, "Writing config to file", LogTagInfo, "SaveConfig");
    ReplaceFile(ConfigFilePath(), bytes);
    RememberServiceFields();
    LogMessage(9, "Config values written to list", LogTagInfo, "SaveConfig");
}

// Writes the whole record with `logLevel` (by default the logger's); the
// caller holds the settings lock.
void WriteRecord(int logLevel = CurrentLogLevel()) { WriteRecordBytes(RecordBytes(logLevel)); }

} // namespace

void SaveConfig() {
    LogMessage(9, "BEGIN", LogTagEnter, "SaveConfig");
    TConfigSaveLock lock;
    WriteRecord();
    LogMessage(9, "END", LogTagExit, "SaveConfig");
}

namespace {

// The lines of the settings file as a load reads them; none for a missing
// or empty file. The caller holds the settings lock.
std::vector<std::string> SavedLines() {
    std::optional<std::string> bytes;
    try {
        bytes = ReadWholeFileIfExists(ConfigFilePath(), MaxConfigFileSize);
    } catch (const EFileStoreError &e) {
        throw EConfigError(e.what());
    }
    if (!bytes)
        return {};
    Unmask(*bytes);
    return SplitLines(AnsiToUtf8(*bytes));
}

// A time of day that the file leaves out is no time. A load keeps the
// field's value instead (the running service's rule), which in a fresh
// process is the start value: a change of other keys would write that
// value into the file.
void NoTimeWhereLeftOut(const std::vector<std::string> &lines, TConnectorSettings &s) {
    const auto clear = [&lines](std::string_view key, TDateTime &field) {
        if (ValueOf(lines, key).empty())
            field = NoTime;
    };
    clear("sleepbegin", s.SleepBegin);
    clear("sleepend", s.SleepEnd);
    for (int day = 0; day < 7; ++day)
        for (int slot = 0; slot < 6; ++slot)
            clear(WeekdayTimeKey(day, slot), s.ScheduleTimes[day][slot]);
}

} // namespace

TConfigChange ChangeConfig(const std::function<void()> &change) {
    LogMessage(9, "BEGIN", LogTagEnter, "ChangeConfig");
    TConfigSaveLock lock;
    bool changed = false;
    const bool loaded = LoadConfig(changed);
    if (!loaded && !LastConfigLoadError().empty())
        throw EConfigError("The settings file cannot be read, so it is not overwritten: " +
                           LastConfigLoadError());
    const std::vector<std::string> saved = SavedLines();
    if (loaded)
        NoTimeWhereLeftOut(saved, ConnectorSettings);
    change();
    const int level = SavedLogLevel();
    TConfigChange result;
    result.Created = saved.empty();
    // Compared with the file's own text rather than with the record the load
    // made of it: a cleared sleep time or FTP field loads as a start value or
    // the built-in default, yet the file holds it as no line, and the same
    // change made again must find nothing to do.
    std::string longest;
    std::size_t longestSize = 0;
    for (const auto &[key, value] : SettingsLines(ConnectorSettings, level)) {
        if (FindValue(saved, key).value_or(std::string()) != value)
            result.Keys.push_back(key);
        if (value.size() > longestSize) {
            longest = key;
            longestSize = value.size();
        }
    }
    if (result.Keys.empty()) {
        LogMessage(9, "Every value is saved already -- the file is left as it is", LogTagInfo,
                   "ChangeConfig");
        LogMessage(9, "END", LogTagExit, "ChangeConfig");
        return result;
    }
    const std::string bytes = RecordBytes(level);
    if (bytes.size() > MaxConfigFileSize)
        throw EConfigError(longest + ": a value of " + std::to_string(longestSize) +
                           " bytes would make \"" + ConfigFilePath() + "\" " +
                           std::to_string(bytes.size()) + " bytes long, more than the " +
                           std::to_string(MaxConfigFileSize) + " bytes that a load reads");
    WriteRecordBytes(bytes);
    LogMessage(9, "END", LogTagExit, "ChangeConfig");
    return result;
}

void SaveServiceFields() {
    const char *const Area = "SaveServiceFields";
    LogMessage(9, "BEGIN", LogTagEnter, Area);
    TConfigSaveLock lock;
    const std::string path = ConfigFilePath();
    std::optional<std::string> bytes;
    try {
        bytes = ReadWholeFileIfExists(path, MaxConfigFileSize);
    } catch (const EFileStoreError &e) {
        throw EConfigError(e.what());
    }
    if (!bytes || bytes->empty()) {
        WriteRecord();
        LogMessage(9, "END", LogTagExit, Area);
        return;
    }
    // Lines stay in the file's code page; only the service's own keys,
    // plain ASCII, are set.
    Unmask(*bytes);
    std::vector<std::string> lines = SplitLines(*bytes);
    const TConnectorSettings &s = ConnectorSettings;
    const TServiceFields &was = GServiceFields;
    if (!was.Known || s.LastQuery != was.LastQuery)
        SetLine(lines, "lastquery", UtcTimestampText(s.LastQuery));
    if (!was.Known || s.RunImmediate != was.RunImmediate)
        SetLine(lines, "runimmediate", s.RunImmediate ? "1" : "0");
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    Unmask(text);
    ReplaceFile(path, text);
    RememberServiceFields();
    LogMessage(9, "END", LogTagExit, Area);
}

void SetConfigLockWait(std::chrono::milliseconds wait) { GConfigLockWait = wait; }

const std::string &LastConfigLoadError() { return GLastLoadError; }

bool LoadConfig(bool &ConfigChanged) {
    ConfigChanged = false;
    TConnectorSettings &s = ConnectorSettings;
    // An existing file that cannot be read fails the load as any exception
    // does (the LogException line below, at every reload); why it cannot
    // be read is logged in addition, once per cause.
    const auto unreadable = [](const EFileStoreError &e) {
        const std::string reason = e.what();
        if (reason != GLastLoadError)
            LogMessage(0, "Cannot read the settings file: " + reason, LogTagError, "LoadConfig");
        GLastLoadError = reason;
        LogException(e, "LoadConfig");
        return false;
    };
    try {
        const std::string path = ConfigFilePath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                GLastLoadError.clear();
                LogMessage(1, "Config file not found", LogTagInfo, "LoadConfig");
                return false;
            }
            const int err = errno;
            LogMessage(9, "Config file has not changed -- skipping load", LogTagInfo,
                       "LoadConfig");
            return unreadable(
                EFileStoreError("\"" + path + "\": " + SysErrorMessage(err), err));
        }
        std::optional<std::string> read;
        try {
            read = ReadWholeFileIfExists(path, MaxConfigFileSize);
        } catch (const EFileStoreError &e) {
            return unreadable(e);
        }
        GLastLoadError.clear();
        std::string bytes = std::move(read).value_or(std::string());
        if (bytes.empty()) {
            LogMessage(1, "Config file empty", LogTagInfo, "LoadConfig");
            LogMessage(1, "Config empty, skipping parse", LogTagInfo, "LoadConfig");
            return false;
        }
        Unmask(bytes);
        const std::vector<std::string> lines = SplitLines(AnsiToUtf8(bytes));

        s.IncludedLocations.clear();
        std::string included = ValueOf(lines, "Included");
        if (included.find('=') == std::string::npos)
            included.clear();
        s.IncludedLocations = IncludedFromText(included);
        s.MerchantID = Trim(ValueOf(lines, "merchantid"));
        s.ScanScheduling = IntValueOf(lines, "scanscheduling", ScanSchedulingTimes);
        const int interval = IntValueOf(lines, "scaninterval", 600000);
        ConfigChanged = interval != s.ScanInterval;
        s.ScanInterval = interval;
        LoadTimeOfDay(lines, "sleepbegin", s.SleepBegin, ConfigChanged);
        LoadTimeOfDay(lines, "sleepend", s.SleepEnd, ConfigChanged);
        s.IncludeItemDescription = IntValueOf(lines, "includeitemdescription", 1) == 1;
        s.LastQuery = ParseUtcTimestamp(ValueOf(lines, "lastquery"));
        for (int day = 0; day < 7; ++day)
            for (int slot = 0; slot < 6; ++slot)
                LoadTimeOfDay(lines, WeekdayTimeKey(day, slot), s.ScheduleTimes[day][slot],
                              ConfigChanged);
        ApplyLogLevel(IntValueOf(lines, "loglevel", 1));
        s.DBHostName = ValueOf(lines, "dbhostname");
        s.DBConnectDelay = IntValueOf(lines, "dbconnectdelay", 120);
        s.DebugMode = ValueOf(lines, "debug") == "1";
        s.RunImmediate = ValueOf(lines, "runimmediate") == "1";
        s.FTPHost = ValueOf(lines, "ftphost");
        s.FTPUserName = ValueOf(lines, "ftpusername");
        s.FTPPassword = ValueOf(lines, "ftppassword");
        if (s.FTPHost.empty())
            s.FTPHost = DefaultFTPHost;
        if (s.FTPUserName.empty())
            s.FTPUserName = DefaultFTPUserName;
        if (s.FTPPassword.empty())
            s.FTPPassword = DefaultFTPPassword;
        s.RestartOnMissingData = TextToBool(ValueOf(lines, "restartonmissingdata"));
        s.NotifyOnStartup = TextToBool(ValueOf(lines, "notifyonstartup"));
        s.LoadedConfigText = MaskedForLog(lines);
        RememberServiceFields();
        return true;
    } catch (const std::exception &e) {
        LogException(e, "LoadConfig");
        return false;
    }
}

void ConnectorCommonStartup(const std::string &moduleName) {
    InitLogging(moduleName, false);
    for (const char *program : {"VarnelRPro9Service", "VarnelRPro9Configurator"}) {
        const std::string path = JoinPath({ExeDir(), program});
        try {
            LogMessage(0, std::string(program) + " (" + path + "): " + FileVersionText(path),
                       LogTagInfo, "Init");
        } catch (const std::exception &e) {
            LogMessage(0,
                       "Unable to acquire the version number for \"" + path + "\": " + e.what(),
                       LogTagInfo, "");
        }
    }
    LogMessage(0, "ExeDir: " + ExeDir(), LogTagInfo, "Init");
    LogMessage(0, "LogDir: " + LogDir(), LogTagInfo, "Init");
    LogMessage(9, "BEGIN", LogTagEnter, "Init");
    ConnectorSettings.IncludedLocations.clear();
    ConnectorSettings.ScheduleTimes = TConnectorSettings::AllNoTime();
    LogMessage(9, "END", LogTagExit, "Init");
}

void ConnectorCommonShutdown() {
    ConnectorSettings.IncludedLocations.clear();
    DoneLogging();
}
