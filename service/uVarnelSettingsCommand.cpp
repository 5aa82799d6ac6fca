/*
 * Carries out the -settings, -set and -stores commands, which run without the service's logging.
 * RunSettingsCommands picks exactly one of them and points the program at the installed service
 * folder. It then prints the settings (secrets masked), lists the database's stores, or validates
 * every key=value of -set and saves them all or none. The settings are always loaded before the
 * database is touched, so the session opened through TSessionHold reaches the database the
 * settings name.
 */
#include "uVarnelSettingsCommand.h"

#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVVisibleText.h"
#include "uVarnelDataset.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"
#include "uVarnelSettingsRules.h"

#include <QCoreApplication>

#include <iostream>
#include <memory>
#include <optional>
#include <set>

namespace {

const char *const ProgramPrefix = "VarnelRPro9Service: ";

bool IsSwitch(const std::string &arg) {
    // Both "-name" and "/name" count as switches; an empty argument never does.
    return !arg.empty() && (arg.front() == '-' || arg.front() == '/');
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Loads the settings; false (the reason on `err`) when an existing file
// cannot be read.
bool LoadForCommand(std::ostream &err) {
    bool changed = false;
    // A load that fails without a recorded error still counts as success, so the command goes on
    // with ConnectorSettings as LoadConfig left them.
    if (!LoadConfig(changed) && !LastConfigLoadError().empty()) {
        err << ProgramPrefix << "the settings file cannot be read: "
            << VisibleText(LastConfigLoadError()) << "\n";
        return false;
    }
    return true;
}

} // namespace

// Only a refused service directory stops the command; any other failure reading it falls back to
// the program's own folder, and an empty result leaves the folder unchanged.
bool UseInstalledServiceFolder() {
    std::string dir;
    try {
        dir = InstalledServiceDirectory();
    } catch (const EServiceDirectoryRefused &e) {
        std::cerr << ProgramPrefix << "ERROR: " << VisibleText(e.what()) << "\n";
        return false;
    } catch (const std::exception &) {
        // An unreadable registry: the program's own folder is used.
    }
    if (!dir.empty())
        SetExeDir(dir);
    return true;
}

int WriteSettings(std::ostream &out, std::ostream &err, bool json) {
    if (!LoadForCommand(err))
        return 1;
    const auto lines = SettingsLines(ConnectorSettings, SavedLogLevel());
    std::string text = json ? "{" : "";
    bool first = true;
    for (const auto &[key, stored] : lines) {
        // A secret with an empty value is shown empty, so the output still tells whether a
        // password is set.
        const std::string value = IsSecretSetting(key) && !stored.empty() ? "********" : stored;
        // In JSON the first entry opens with a newline and each later one with a comma, so no
        // entries give "{\n}\n"; values are escaped there rather than passed through VisibleText.
        if (json)
            text += std::string(first ? "\n  " : ",\n  ") + JsonString(key) + ": " + JsonString(value);
        else
            text += key + "=" + VisibleText(value) + "\n";
        first = false;
    }
    if (json)
        text += "\n}\n";
    out << text << std::flush;
    return 0;
}

namespace {

// The process's database session, held for a scope and given back on every
// path.
struct TSessionHold {
    // Copying is deleted so that each GetSession is matched by exactly one ReleaseSession, even
    // when the scope exits by an exception.
    TSessionHold() { GetSession(); }
    ~TSessionHold() { ReleaseSession(); }
    TSessionHold(const TSessionHold &) = delete;
    TSessionHold &operator=(const TSessionHold &) = delete;
    TVarnelConnection &Connection() const {
        TVarnelConnection *connection = RProConnection();
        if (!connection)
            throw Exception("no database session");
        return *connection;
    }
};

// Checks a new store list against the database's stores, with the settings
// as the change leaves them (a new database host counts). The reason when
// the database lacks a store; a WARNING on `err` when the database cannot be
// read (the list is then taken as it is).
std::optional<std::string> StoresAgainstDatabase(
    const std::vector<std::pair<std::string, std::string>> &changes, std::ostream &err) {
    // The changes are applied to ConnectorSettings in memory only, so IncludedLocations and the
    // database host are the new ones; the log level is a local copy and is not applied.
    int level = SavedLogLevel();
    for (const auto &[key, value] : changes)
        ApplySetting(ConnectorSettings, level, key, value);
    const std::vector<std::string> included = ConnectorSettings.IncludedLocations;
    if (included.empty())
        return std::nullopt;
    std::vector<std::string> known;
    try {
        const TSessionHold session;
        known = DatabaseLocations(session.Connection());
    } catch (const std::exception &e) {
        err << ProgramPrefix << "WARNING: the stores are saved unchecked, the database cannot "
            << "be read: " << VisibleText(e.what()) << "\n" << std::flush;
        return std::nullopt;
    }
    // The reason comes from UnknownStoresProblem, or nullopt when every included store is known.
    return UnknownStoresProblem(included, known);
}

} // namespace

std::vector<std::string> DatabaseLocations(TVarnelConnection &connection) {
    const std::unique_ptr<TVarnelDataset> query = OpenQueryOnStores(connection);
    std::vector<std::string> locations;
    while (!query->Eof()) {
        // A location is the subsidiary number, a dot and the store number: sbs_no 1 with store_no
        // 5 gives "1.5".
        locations.push_back(VarToText(query->FieldByName("sbs_no")) + "." +
                            VarToText(query->FieldByName("store_no")));
        query->Next();
    }
    return locations;
}

int SetSettings(const std::vector<std::string> &operands, std::istream &in, std::ostream &out,
                std::ostream &err) {
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> problems;
    std::set<std::string> named;
    bool stores = false;
    // Every operand is checked and every problem collected, so one bad operand reports all of them
    // and nothing is saved.
    for (const std::string &operand : operands) {
        const auto eq = operand.find('=');
        // "=x" has no key and is refused; "key=" is accepted with an empty value.
        if (eq == std::string::npos || eq == 0) {
            problems.push_back("\"" + operand + "\" is not key=value");
            continue;
        }
        std::string key = operand.substr(0, eq);
        std::string value = operand.substr(eq + 1);
        const bool fromInput = value == "-";
        // Each "-" operand consumes the next line of input in order, and a trailing CR is dropped
        // so that CRLF input works.
        if (fromInput) {
            if (!std::getline(in, value)) {
                problems.push_back(key + ": no line to read on standard input");
                continue;
            }
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
        }
        const auto known = KnownSettingKey(key);
        if (!known) {
            problems.push_back("\"" + key + "\" " + SettingProblem(key, value).value_or(""));
            continue;
        }
        // Duplicates are found by the name KnownSettingKey returns, so two spellings of one key
        // are caught.
        if (!named.insert(*known).second) {
            problems.push_back(*known + ": named twice");
            continue;
        }
        // An empty line where a password was expected is a mistake of the
        // caller (an unset variable), not a wish to clear it.
        if (fromInput && value.empty() && IsSecretSetting(*known)) {
            problems.push_back(*known + ": the line read from standard input is empty; to clear "
                                        "the password write " +
                               *known + "= instead");
            continue;
        }
        if (const auto problem = SettingProblem(*known, value)) {
            problems.push_back(*known + ": " + *problem);
            continue;
        }
        stores = stores || *known == "Included";
        changes.emplace_back(*known, value);
    }
    if (operands.empty())
        problems.push_back("-set needs at least one key=value");
    // The database is consulted only when every operand passed and the store list changes.
    if (problems.empty() && stores) {
        // Loaded first, so that the database is the one the settings name.
        if (!LoadForCommand(err))
            problems.push_back("the store list cannot be checked");
        else if (const auto problem = StoresAgainstDatabase(changes, err))
            problems.push_back("Included: " + *problem);
    }
    if (!problems.empty()) {
        for (const std::string &problem : problems)
            err << ProgramPrefix << VisibleText(problem) << "\n";
        err << ProgramPrefix << "nothing was saved\n" << std::flush;
        return SetRefused;
    }
    TConfigChange change;
    try {
        // Keys of the returned change name the settings that actually differed; Created marks a
        // file that did not exist before.
        change = ChangeConfig([&changes] {
            int level = SavedLogLevel();
            for (const auto &[key, value] : changes)
                ApplySetting(ConnectorSettings, level, key, value);
            ApplyLogLevel(level);
        });
    } catch (const std::exception &e) {
        err << ProgramPrefix << VisibleText(e.what()) << "\n"
            << ProgramPrefix << "nothing was saved\n" << std::flush;
        return SetRefused;
    }
    if (change.Keys.empty()) {
        out << ProgramPrefix << "unchanged: " << ConfigFilePath()
            << " holds these values already\n"
            << std::flush;
        return SetSaved;
    }
    // A new file holds every setting; what the caller named is what it
    // asked for.
    std::string keys;
    // A new file reports every key, so only the keys the caller named are listed: on a new file
    // "-set A=1" reports just "A".
    for (const std::string &key : change.Keys)
        if (!change.Created || named.count(key))
            keys += (keys.empty() ? "" : ", ") + key;
    out << ProgramPrefix << "changed " << (keys.empty() ? "nothing named" : keys) << "; saved in "
        << ConfigFilePath() << (change.Created ? " (a new file)" : "") << "\n"
        << std::flush;
    return SetSaved;
}

// One tab-separated row per store; Include is Y only when IncludedChoice gives "Y" for the
// location under the loaded settings.
int ListStores(std::ostream &out, std::ostream &err) {
    if (!LoadForCommand(err))
        return 1;
    try {
        const TSessionHold session;
        const std::unique_ptr<TVarnelDataset> query = OpenQueryOnStores(session.Connection());
        std::string text = "Location\tSubsidiary\tSubsidiary name\tStore\tStore code\tStore name\t"
                           "Include\n";
        while (!query->Eof()) {
            // Each field shown with its control characters as \xNN, so
            // that the database's texts can neither split the columns nor
            // reach the terminal.
            const auto field = [&query](const char *name) {
                return VisibleText(VarToText(query->FieldByName(name)));
            };
            const std::string sbsNo = field("sbs_no");
            const std::string storeNo = field("store_no");
            text += sbsNo + "." + storeNo + "\t" + sbsNo + "\t" + field("sbs_name") + "\t" +
                    storeNo + "\t" + field("store_code") + "\t" + field("store_name") + "\t" +
                    (IncludedChoice(ConnectorSettings.IncludedLocations, sbsNo + "." + storeNo) ==
                             "Y"
                         ? "Y"
                         : "N") +
                    "\n";
            query->Next();
        }
        out << text << std::flush;
        return 0;
    } catch (const std::exception &e) {
        err << ProgramPrefix << "the stores cannot be read from the database: "
            << VisibleText(e.what()) << "\n" << std::flush;
        return 1;
    }
}

// Returns -1 when none of the three switches is present, so the caller goes on to its other modes;
// switch names are matched by SameText.
int RunSettingsCommands(const std::vector<std::string> &args) {
    const auto has = [&args](std::string_view name) {
        for (const std::string &arg : args)
            if (IsSwitch(arg) && SameText(std::string_view(arg).substr(1), name))
                return true;
        return false;
    };
    const bool settings = has("settings"), set = has("set"), stores = has("stores");
    if (!settings && !set && !stores)
        return -1;
    // The bools add as integers, so naming both -settings and -stores gives 2 and the command is
    // refused with exit code 2.
    if (settings + set + stores > 1) {
        std::cerr << ProgramPrefix << "-settings, -set and -stores go one at a time\n";
        return 2;
    }
    if (!UseInstalledServiceFolder())
        return 1;
    // Printing the settings needs no database and so no application object.
    if (settings)
        return WriteSettings(std::cout, std::cerr, has("json"));
    // The database's drivers and the store query need an application
    // object (-set reads the stores to check a new store list).
    int argc = 1;
    char name[] = "VarnelRPro9Service";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    if (stores)
        return ListStores(std::cout, std::cerr);
    std::vector<std::string> operands;
    // Operands are the non-switch arguments after -set, and a later switch does not end them:
    // "-set A=1 -json B=2" yields A=1 and B=2, while arguments before -set are ignored.
    bool after = false;
    for (const std::string &arg : args) {
        if (IsSwitch(arg))
            after = after || SameText(std::string_view(arg).substr(1), "set");
        else if (after)
            operands.push_back(arg);
    }
    return SetSettings(operands, std::cin, std::cout, std::cerr);
}
