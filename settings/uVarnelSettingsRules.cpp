/*
 * Checks and applies the settings' values by key. A key table, built once from the order of
 * SettingsLines, tags each key with a kind. SettingProblem validates a trimmed value by that kind.
 * ApplySetting runs the same check and then writes the value into TConnectorSettings, so a value
 * it stores has always passed SettingProblem first. The store helpers compare "<sbs>.<store>"
 * locations by their numbers against the database's list.
 */
#include "uVarnelSettingsRules.h"

#include "uHVCodePage.h"
#include "uHVFileNames.h"
#include "uHVGeneral.h"
#include "uHVOraUtils.h"
#include "uVarnelFTP.h"
#include "uVarnelTimeEntry.h"

#include <algorithm>
#include <limits>
#include <set>

namespace {

// Chooses the check in SettingProblem and the field that ApplySetting writes; each key has exactly
// one kind.
enum class TKind {
    kStores,   // "sbs.store=Y|..."
    kMerchant, // names the batch file
    kMode,     // 0 intervals, 1 times
    kInterval, // milliseconds, whole minutes
    kTime,     // a time of day or nothing
    kFlag,     // 0/1 in the file
    kBoolText, // True/False in the file
    kReadOnly, // kept by the service
    kLogLevel, // 0..9
    kDBHost,   // empty, or a host name for the connection string
    kDelay,    // seconds
    kFTPHost,  // empty (the built-in server), or a server form
    kText,     // any one-line text
};

struct TKey {
    std::string Name;
    TKind Kind;
};

// Built once, on first use, from the lines of a default record, so the file's key order holds
// here. Any key missing from `known` falls back to kTime: the sleep window and the weekday time
// slots.
const std::vector<TKey> &Keys() {
    static const std::vector<TKey> keys = [] {
        std::vector<TKey> list;
        // The order of the file (SettingsLines); the kinds by key.
        for (const auto &[name, value] : SettingsLines(TConnectorSettings{}, 1)) {
            TKind kind = TKind::kTime;
            static const std::pair<const char *, TKind> known[] = {
                {"Included", TKind::kStores},
                {"merchantid", TKind::kMerchant},
                {"scanscheduling", TKind::kMode},
                {"scaninterval", TKind::kInterval},
                {"includeitemdescription", TKind::kFlag},
                {"lastquery", TKind::kReadOnly},
                {"loglevel", TKind::kLogLevel},
                {"runimmediate", TKind::kFlag},
                {"dbhostname", TKind::kDBHost},
                {"dbconnectdelay", TKind::kDelay},
                {"debug", TKind::kFlag},
                {"ftphost", TKind::kFTPHost},
                {"ftpusername", TKind::kText},
                {"ftppassword", TKind::kText},
                {"restartonmissingdata", TKind::kBoolText},
                {"notifyonstartup", TKind::kBoolText},
            };
            // Names are matched exactly here because both sides come from this code's own spelling
            // of the keys.
            for (const auto &[known_name, known_kind] : known)
                if (name == known_name)
                    kind = known_kind;
            list.push_back({name, kind});
        }
        return list;
    }();
    return keys;
}

// Case is ignored, so "INCLUDED" finds "Included". The pointer refers into the static table and
// stays valid for the rest of the program.
const TKey *FindKey(std::string_view key) {
    for (const TKey &k : Keys())
        if (SameText(k.Name, key))
            return &k;
    return nullptr;
}

// 1 or 0 for the usual ways of writing yes and no, else std::nullopt.
std::optional<bool> ParseFlag(std::string_view value) {
    // The value is trimmed and lowered first, so " Yes " is true, while "2" or "on" give
    // std::nullopt.
    const std::string v = LowerCase(Trim(value));
    for (const char *yes : {"1", "true", "y", "yes"})
        if (v == yes)
            return true;
    for (const char *no : {"0", "false", "n", "no"})
        if (v == no)
            return false;
    return std::nullopt;
}

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stores' entries, or the reason they are refused.
std::optional<std::string> StoresProblem(std::string_view value) {
    std::set<std::string> seen;
    // Each entry must read digits, then ".", then digits, then "=", then Y or N in either case.
    // Blanks around "." or "=" are refused because the digit checks take the text as it is.
    for (const std::string &raw : IncludedFromText(value)) {
        const std::string entry = Trim(raw);
        const auto eq = entry.find('=');
        const auto dot = entry.find('.');
        const std::string choice = eq == std::string::npos ? "" : UpperCase(Trim(entry.substr(eq + 1)));
        if (eq == std::string::npos || dot == std::string::npos || dot > eq ||
            !IsDigits(entry.substr(0, dot)) || !IsDigits(entry.substr(dot + 1, eq - dot - 1)) ||
            (choice != "Y" && choice != "N"))
            return "\"" + entry +
                   "\" is not a store entry: write <subsidiary>.<store>=Y or =N, entries "
                   "separated by \"|\" (VarnelRPro9Service -stores lists them)";
        // Duplicates are compared by the text before "=", so "1.2=Y|1.2=N" is refused.
        if (!seen.insert(entry.substr(0, eq)).second)
            return "the store " + entry.substr(0, eq) + " is named twice";
    }
    return std::nullopt;
}

std::optional<int> ParseInt(std::string_view value, int low, int high) {
    const std::string v = Trim(value);
    // Only a single leading "-" is allowed ahead of the digits, so "+5", "-" and "1e3" are all
    // refused before TryStrToInt runs.
    if (!IsDigits(!v.empty() && v.front() == '-' ? std::string_view(v).substr(1)
                                                 : std::string_view(v)))
        return std::nullopt;
    const auto n = TryStrToInt(v);
    // A failed conversion or a value outside the range [low, high] gives std::nullopt.
    if (!n || *n < low || *n > high)
        return std::nullopt;
    return n;
}

std::string KnownKeysText() {
    std::string text;
    for (const TKey &k : Keys())
        text += (text.empty() ? "" : ", ") + k.Name;
    return text;
}

} // namespace

std::vector<std::string> SettingKeys() {
    std::vector<std::string> names;
    for (const TKey &k : Keys())
        names.push_back(k.Name);
    return names;
}

std::optional<std::string> KnownSettingKey(std::string_view key) {
    if (const TKey *k = FindKey(key))
        return k->Name;
    return std::nullopt;
}

bool IsSecretSetting(std::string_view key) { return SameText(key, "ftppassword"); }

std::optional<std::string> SettingProblem(std::string_view key, std::string_view value) {
    const TKey *k = FindKey(key);
    if (!k)
        return "is not a setting; the settings are: " + KnownKeysText();
    // Tabs and DEL are refused along with the other control characters. This check and the
    // Windows-1252 round trip look at the untrimmed value, before the check by kind.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::string("holds a control character (a line break would end the setting)");
    if (AnsiRoundTrip(value) != value)
        return std::string("holds a character that the settings file (Windows-1252) cannot keep");
    const std::string v = Trim(value);
    switch (k->Kind) {
    case TKind::kStores:
        return StoresProblem(v);
    case TKind::kMerchant:
        // An empty merchant id is accepted; a non-empty one needs at least one character that
        // FileNameStem keeps.
        if (!v.empty() && FileNameStem(v).empty())
            return std::string("has no character that can name the batch file (letters, digits, "
                               "! & ( ) - [ ] _ { } ~)");
        return std::nullopt;
    case TKind::kMode:
        if (v != "0" && v != "1")
            return std::string("must be 0 (intervals) or 1 (times of day)");
        return std::nullopt;
    case TKind::kInterval: {
        const auto ms = ParseInt(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (!ms)
            return std::string("must be a number of milliseconds in whole minutes (60000 for 1 "
                               "minute)");
        if (*ms < MinIntervalMinutes * 60000)
            return std::string(ScanIntervalTooShortText);
        if (*ms % 60000 != 0 || *ms / 60000 > MaxIntervalMinutes)
            return "must be whole minutes in milliseconds, from 60000 to " +
                   std::to_string(MaxIntervalMinutes * 60000);
        return std::nullopt;
    }
    case TKind::kTime: {
        const TTimeEntry entry = NormaliseTimeEntry(v);
        if (!entry.Accepted)
            return "Invalid date time entered: \"" + entry.Text + "\"";
        return std::nullopt;
    }
    case TKind::kFlag:
    case TKind::kBoolText:
        if (!ParseFlag(v))
            return std::string("must be 1 or 0 (also true/false, yes/no)");
        return std::nullopt;
    case TKind::kReadOnly:
        // The key "lastquery" is always refused, whatever its value.
        return std::string("is kept by the service and cannot be set");
    case TKind::kLogLevel:
        if (!ParseInt(v, 0, 9))
            return std::string("must be a number from 0 to 9");
        return std::nullopt;
    case TKind::kDBHost:
        if (!v.empty()) {
            try {
                CheckOracleHostText(v);
            } catch (const std::exception &e) {
                return std::string(e.what());
            }
        }
        return std::nullopt;
    case TKind::kDelay:
        // The upper bound is the int maximum divided by 1000, which is 2147483 seconds.
        if (!ParseInt(v, 0, std::numeric_limits<int>::max() / 1000))
            return "must be a number of seconds from 0 to " +
                   std::to_string(std::numeric_limits<int>::max() / 1000);
        return std::nullopt;
    case TKind::kFTPHost:
        if (!v.empty()) {
            try {
                ParseFTPHost(v);
            } catch (const std::exception &e) {
                return std::string(e.what()) + " (forms: host[:port], ftpes://host[:port], "
                                               "ftps://host[:port], sftp://host[:port])";
            }
        }
        return std::nullopt;
    case TKind::kText:
        // FTP user name and password take any text that passed the control-character and
        // Windows-1252 checks.
        return std::nullopt;
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

void ApplySetting(TConnectorSettings &s, int &logLevel, std::string_view key,
                  std::string_view value) {
    const TKey *k = FindKey(key);
    if (!k)
        throw ESettingRefused("\"" + std::string(key) +
                              "\" is not a setting; the settings are: " + KnownKeysText());
    if (const auto problem = SettingProblem(k->Name, value))
        throw ESettingRefused(k->Name + ": " + *problem);
    // The dereferences of TryStrToInt and ParseFlag below rely on SettingProblem having accepted
    // the value.
    const std::string v = Trim(value);
    const auto time = [&v] {
        const TTimeEntry entry = NormaliseTimeEntry(v);
        // An empty entry, or one the clock cannot parse, stores NoTime.
        return entry.Text.empty() ? NoTime : ParseTimeOfDay(entry.Text).value_or(NoTime);
    };
    const std::string &name = k->Name;
    switch (k->Kind) {
    case TKind::kStores: {
        std::vector<std::string> entries;
        for (const std::string &raw : IncludedFromText(v)) {
            const std::string entry = Trim(raw);
            const auto eq = entry.find('=');
            // Entries are stored as "<location>=Y" or "<location>=N". For example, "1.2=y" becomes
            // "1.2=Y".
            entries.push_back(entry.substr(0, eq) + "=" + UpperCase(Trim(entry.substr(eq + 1))));
        }
        s.IncludedLocations = std::move(entries);
        return;
    }
    case TKind::kMerchant:
        s.MerchantID = v;
        return;
    case TKind::kMode:
        s.ScanScheduling = *TryStrToInt(v);
        return;
    case TKind::kInterval:
        s.ScanInterval = *TryStrToInt(v);
        return;
    case TKind::kTime:
        // A time key other than the two sleep keys is matched against every weekday (7) and slot
        // (6) name. All matching slots are set.
        if (name == "sleepbegin")
            s.SleepBegin = time();
        else if (name == "sleepend")
            s.SleepEnd = time();
        else
            for (int day = 0; day < 7; ++day)
                for (int slot = 0; slot < 6; ++slot)
                    if (WeekdayTimeKey(day, slot) == name)
                        s.ScheduleTimes[day][slot] = time();
        return;
    case TKind::kFlag:
    case TKind::kBoolText: {
        const bool flag = *ParseFlag(v);
        if (name == "includeitemdescription")
            s.IncludeItemDescription = flag;
        else if (name == "runimmediate")
            s.RunImmediate = flag;
        else if (name == "debug")
            s.DebugMode = flag;
        else if (name == "restartonmissingdata")
            s.RestartOnMissingData = flag;
        else if (name == "notifyonstartup")
            s.NotifyOnStartup = flag;
        return;
    }
    case TKind::kReadOnly:
        return;
    case TKind::kLogLevel:
        logLevel = *TryStrToInt(v);
        return;
    case TKind::kDBHost:
        s.DBHostName = v;
        return;
    case TKind::kDelay:
        s.DBConnectDelay = *TryStrToInt(v);
        return;
    case TKind::kFTPHost:
        s.FTPHost = v;
        return;
    case TKind::kText:
        (name == "ftpusername" ? s.FTPUserName : s.FTPPassword) = v;
        return;
    }
}

std::string IncludedChoice(const std::vector<std::string> &included, const std::string &location) {
    for (const std::string &entry : included) {
        const auto eq = entry.find('=');
        // Only the first matching entry counts; an entry without "=" is skipped.
        if (eq != std::string::npos && SameText(std::string_view(entry).substr(0, eq), location))
            return UpperCase(Trim(entry.substr(eq + 1)));
    }
    return "N";
}

namespace {

// Both parts must be plain digits, so "01.1" gives (1, 1). A part that TryStrToInt cannot convert,
// such as one too large for an int, makes the location unknown.
std::optional<std::pair<int, int>> LocationNumbers(std::string_view location) {
    const auto dot = location.find('.');
    if (dot == std::string_view::npos || !IsDigits(location.substr(0, dot)) ||
        !IsDigits(location.substr(dot + 1)))
        return std::nullopt;
    const auto sbs = TryStrToInt(location.substr(0, dot));
    const auto store = TryStrToInt(location.substr(dot + 1));
    if (!sbs || !store)
        return std::nullopt;
    return std::pair{*sbs, *store};
}

} // namespace

bool LocationKnown(const std::string &location, const std::vector<std::string> &known) {
    const auto numbers = LocationNumbers(Trim(location));
    // A `known` entry that is not two numbers gives std::nullopt and so never matches a valid
    // location.
    return numbers && std::any_of(known.begin(), known.end(), [&numbers](const std::string &k) {
               return LocationNumbers(Trim(k)) == numbers;
           });
}

std::optional<std::string> UnknownStoresProblem(const std::vector<std::string> &included,
                                                const std::vector<std::string> &known) {
    std::string unknown;
    for (const std::string &raw : included) {
        const std::string entry = Trim(raw);
        // Without "=", the whole trimmed entry is taken as the location.
        const std::string location = Trim(entry.substr(0, entry.find('=')));
        if (!LocationKnown(location, known))
            unknown += (unknown.empty() ? "" : ", ") + location;
    }
    if (unknown.empty())
        return std::nullopt;
    std::string list;
    for (const std::string &k : known)
        list += (list.empty() ? "" : ", ") + k;
    // Every unknown location is listed, comma-separated, then every known store, or "none" when
    // the database lists no stores.
    return "the database has no store " + unknown + " (its stores: " +
           (list.empty() ? std::string("none") : list) +
           "; VarnelRPro9Service -stores lists them)";
}
