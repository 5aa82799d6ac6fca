/*
 * Finds and reads an Oracle client's tnsnames.ora, and builds Oracle connection strings.
 * GetOracleBase reads the Oracle home through the registry layer. LocateTNSNames uses that home,
 * and only on EOracleHomeMissing turns to TNS_ADMIN and ORACLE_HOME through
 * LocateThroughEnvironment. TNSNamesConnectString resolves a path (the one given, one joined from
 * a base and home, or one located), checks that it is a regular file, then reads it with a size
 * cap, decodes it to UTF-8 with CR LF line ends and hands the text to FindTNSNamesDescriptor.
 * CheckOracleHostText guards the host that ConstructOracleADOConnectionString pastes into its
 * text.
 */
#include "uHVOraUtils.h"

#include "uHVCodePage.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uHVSafeFile.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The directory that holds `home`: a trailing "/" is ignored.
std::string ParentDirectory(std::string home) {
    // Trailing slashes are stripped so that the home's own directory is dropped, not an empty
    // tail: "/u01/app/oracle/product/" becomes "/u01/app/oracle/product" and yields
    // "/u01/app/oracle". The size > 1 bound keeps a lone "/" as it is.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    const auto slash = home.rfind('/');
    if (slash == std::string::npos)
        return "";
    // A home directly under the root, such as "/home1", gives "/". A name with no slash, such as
    // "home1", gives the empty text.
    return slash == 0 ? "/" : home.substr(0, slash);
}

// Far more than any tnsnames.ora holds; a larger file is refused unread.
constexpr std::size_t MaxTNSNamesSize = 4u << 20;

std::string ReadFileBytes(const std::string &path) {
    std::optional<std::string> bytes;
    try {
        // Errors from the file layer become EOracleConfigError carrying that layer's reason, so
        // callers see one exception type. The size limit is 4u << 20, that is 4,194,304 bytes.
        bytes = ReadSafeFileIfExists(path, MaxTNSNamesSize);
    } catch (const EFileStoreError &e) {
        throw EOracleConfigError(Quoted(path) + " could not be read in call to " +
                                 "TNSNamesConnectString: " + e.Reason());
    }
    // An empty optional gets the same message, without a reason.
    if (!bytes)
        throw EOracleConfigError(Quoted(path) +
                                 " could not be read in call to TNSNamesConnectString");
    return *bytes;
}

bool IsRegularFile(const std::string &path) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as no file.
    // An empty path is refused before the file system is asked.
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// CR LF, lone CR and lone LF all become CR LF.
std::string NormaliseLineEnds(std::string_view text) {
    std::string out;
    // The extra sixteenth leaves room for the CR that each bare LF gains. For example,
    // "a\rb\nc\r\n" becomes "a\r\nb\r\nc\r\n".
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            // A CR followed by an LF is one line end, so the LF is skipped rather than doubled.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// An environment variable's value; unset and empty are alike.
std::string EnvironmentValue(const char *name) {
    const char *value = std::getenv(name);
    // getenv gives null for an unset variable. Both that case and an empty value become the empty
    // string, which callers treat as unset.
    return value ? std::string(value) : std::string();
}

// Where a Linux Oracle client looks for tnsnames.ora when our registry has
// no Oracle home: $TNS_ADMIN, then $ORACLE_HOME/network/admin. Rethrows
// `noHome` when neither variable is set.
TTNSNamesLocation LocateThroughEnvironment(const EOracleHomeMissing &noHome) {
    const std::string tnsAdmin = EnvironmentValue("TNS_ADMIN");
    const std::string oracleHome = EnvironmentValue("ORACLE_HOME");
    // Rethrowing the registry's exception keeps its message when the environment offers nothing
    // either.
    if (tnsAdmin.empty() && oracleHome.empty())
        throw noHome;
    std::vector<TTNSNamesLocation> candidates;
    if (!tnsAdmin.empty())
        candidates.push_back({JoinPath({tnsAdmin, "tnsnames.ora"}), "$TNS_ADMIN"});
    if (!oracleHome.empty())
        candidates.push_back(
            {JoinPath({oracleHome, "network/admin/tnsnames.ora"}), "$ORACLE_HOME/network/admin"});
    std::string looked;
    // Candidates are tried in the order they were pushed, so $TNS_ADMIN wins when both places hold
    // a file. A set variable whose file is absent is only recorded for the message.
    for (const TTNSNamesLocation &candidate : candidates) {
        if (IsRegularFile(candidate.Path))
            return candidate;
        looked += (looked.empty() ? "" : " and ") + Quoted(candidate.Path);
    }
    std::string settings;
    if (!tnsAdmin.empty())
        settings = "TNS_ADMIN=" + Quoted(tnsAdmin);
    if (!oracleHome.empty())
        settings +=
            (settings.empty() ? "" : " and ") + std::string("ORACLE_HOME=") + Quoted(oracleHome);
    // With both variables set and neither file present, the message reads "<path1>" and "<path2>"
    // not found ... using TNS_ADMIN="..." and ORACLE_HOME="...".
    throw EOracleConfigError(looked + " not found in call to TNSNamesConnectString using " +
                             settings);
}

} // namespace

// Each failure before a KEY_ subkey is chosen raises EOracleHomeMissing, which LocateTNSNames
// treats as having no registry home. Each failure after that point raises a plain
// EOracleConfigError, which ends the lookup.
void GetOracleBase(std::string &ABase, std::string &AHome) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    const std::string missing = "Registry key \"ORACLE\" could not be found in GetOracleBase";
    if (!reg.OpenKeyReadOnly("SOFTWARE"))
        throw EOracleHomeMissing(missing);
    if (!reg.KeyExists("ORACLE")) {
        // A 32-bit Oracle client on 64-bit Windows registers itself here.
        if (!reg.OpenKeyReadOnly("WOW6432Node") || !reg.KeyExists("ORACLE"))
            throw EOracleHomeMissing(missing);
    }
    if (!reg.OpenKeyReadOnly("ORACLE"))
        throw EOracleHomeMissing(missing);
    // The path is taken after whichever branch succeeded, so the reopen below, built from this
    // path and the subkey name, names the ORACLE key that branch found.
    const std::string oraclePath = reg.CurrentPath();

    const std::vector<std::string> names = reg.GetKeyNames();
    std::string key;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // compare(0, 4, ...) on a name shorter than four characters compares the whole name, so
        // "KEY" alone does not match. Iterating in reverse picks the last matching name.
        if (it->compare(0, 4, "KEY_") == 0) {
            key = *it;
            break;
        }
    }
    if (key.empty())
        throw EOracleHomeMissing("Oracle key could not be determined in call to GetOracleBase");

    if (!reg.OpenKeyReadOnly("\\" + oraclePath + "\\" + key))
        throw EOracleConfigError("Oracle key " + Quoted(key) +
                                 " could not be opened in call to GetOracleBase");
    if (reg.ValueExists("ORACLE_BASE")) {
        ABase = reg.ReadString("ORACLE_BASE");
    } else if (reg.ValueExists("ORACLE_HOME")) {
        // Without ORACLE_BASE, the base is the home's parent: "C:/app/product/Home1" gives
        // "C:/app/product", and the tnsnames.ora path later joins the home name back on.
        ABase = ParentDirectory(reg.ReadString("ORACLE_HOME"));
    } else {
        throw EOracleConfigError(
            "Neither ORACLE_HOME nor ORACLE_BASE were found in the registry in GetOracleBase");
    }
    // The Oracle home says where tnsnames.ora is read: a place, taken only
    // from a registry file that nobody but root, this account and the
    // installation's account can change.
    if (const std::string problem = RegistryStoreWriters(HKEY_LOCAL_MACHINE, RegistryRootOwner());
        !problem.empty())
        throw EOracleConfigError("The Oracle home " + Quoted(ABase) + " of HKEY_LOCAL_MACHINE\\" +
                                 oraclePath + "\\" + key + " in " +
                                 Quoted(RegistryStoreFile(HKEY_LOCAL_MACHINE)) +
                                 " is refused: it names a folder, and " + problem);
    // AHome is set only after the store check, so a refused store leaves AHome unchanged even
    // though ABase has already been written. For example, "KEY_Home1" gives "Home1".
    AHome = key.substr(4);
    LogMessage(
        1, "Determined that Oracle version " + Quoted(AHome) + " is located at " + Quoted(ABase),
        LogTagInfo, "GetOracleBase");
}

// When a base is given, nothing is checked on disk here; TNSNamesConnectString tests the file.
std::string GetTNSNamesPath(const std::string &ABase, const std::string &AHome) {
    if (ABase.empty())
        return LocateTNSNames().Path;
    return JoinPath({ABase, AHome, "NETWORK/ADMIN/tnsnames.ora"});
}

// Only EOracleHomeMissing leads to the environment lookup. An ORACLE key that exists but cannot be
// used raises its error to the caller, so a broken registry setting is reported instead of being
// replaced by environment variables.
TTNSNamesLocation LocateTNSNames() {
    std::string base, home;
    try {
        GetOracleBase(base, home);
    } catch (const EOracleHomeMissing &e) {
        return LocateThroughEnvironment(e);
    }
    // This path is returned without checking that the file exists.
    return {JoinPath({base, home, "NETWORK/ADMIN/tnsnames.ora"}),
            "Oracle home " + Quoted(home) + " in the registry"};
}

std::string DecodeTNSNamesText(std::string_view ABytes) {
    std::string utf8;
    const auto starts = [&](std::string_view bom) { return ABytes.substr(0, bom.size()) == bom; };
    // The UTF-8 mark is tested first and only stripped. Text with no mark goes through AnsiToUtf8.
    if (starts("\xEF\xBB\xBF")) {
        utf8 = std::string(ABytes.substr(3));
    } else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        const bool little = starts("\xFF\xFE");
        std::u16string units;
        units.reserve(ABytes.size() / 2);
        // Units are built from byte pairs after the two-byte mark, and an odd trailing byte is
        // ignored. For example, FF FE 41 00 gives the unit 0x0041, "A".
        for (std::size_t i = 2; i + 1 < ABytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(ABytes[i]);
            const auto b = static_cast<unsigned char>(ABytes[i + 1]);
            units += static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
        }
        utf8 = Utf16ToUtf8(units);
    } else {
        utf8 = AnsiToUtf8(ABytes);
    }
    // Line ends are unified last, so FindTNSNamesDescriptor can rely on CR LF whatever the file
    // used.
    return NormaliseLineEnds(utf8);
}

std::string FindTNSNamesDescriptor(std::string_view AText, std::string_view AAlias) {
    // The alias and each entry name are trimmed and upper-cased the same way, so matching ignores
    // case and surrounding blanks.
    const std::string alias = UpperCase(Trim(AAlias));
    std::string text = Trim(AText);
    std::string result;
    bool found = false;
    // Each pass removes at least one character from the front of the text,
    // so the search ends on any input.
    while (!found && !text.empty()) {
        // A comment line is removed through its CR LF, that is two characters past the CR, which
        // relies on the normalised line ends.
        if (text.front() == '#') {
            const auto cr = text.find('\r');
            text.erase(0, cr == std::string::npos ? 1 : std::min(cr + 2, text.size()));
            text = Trim(text);
            continue;
        }
        // Everything before the next "=" is taken as the entry name. When no "=" is left, there
        // are no more entries and the search stops.
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            break;
        found = UpperCase(Trim(std::string_view(text).substr(0, eq))) == alias;
        text.erase(0, std::min(eq + 2, text.size()));
        text = Trim(text);
        // The descriptor begins at the first "(" after the name. An entry without one is skipped;
        // if that entry was the match, the loop ends with an empty result.
        const auto open = text.find('(');
        if (open == std::string::npos)
            continue;
        // The copy loop starts after the opening parenthesis, so that parenthesis is added here.
        if (found)
            result = "(";
        int depth = 1;
        std::size_t i = open + 1;
        // depth counts open parentheses, and the loop stops just after the one that closes the
        // descriptor, which is copied too. So "(A=(B=1))" is copied whole, and the text after it
        // is left for the next entry.
        for (; i < text.size() && depth > 0; ++i) {
            const char c = text[i];
            if (c == '\r' || c == '\n')
                continue;
            if (found)
                result += c;
            if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
        }
        // A non-matching entry is cut off at the end of its descriptor, so the next pass reads the
        // following entry name.
        if (!found) {
            text.erase(0, i);
            text = Trim(text);
        }
    }
    std::erase_if(result, [](char c) { return c == '\r' || c == '\n'; });
    return result;
}

std::string TNSNamesConnectString(const std::string &AAlias, const std::string &AFilePath,
                                  const std::string &ABase, const std::string &AHome) {
    // The alias is normalised here for the emptiness check, the search and the log message.
    const std::string alias = UpperCase(Trim(AAlias));
    if (alias.empty())
        throw EOracleConfigError("Invalid alias passed to TNSNamesConnectString");

    std::string path = AFilePath;
    std::string origin = "configured path";
    // The path comes from one of three places. A configured path is used as given; otherwise a
    // base and home are joined directly; with no base, the registry or environment lookup is used,
    // and its origin goes to the log.
    if (path.empty()) {
        if (ABase.empty()) {
            TTNSNamesLocation location = LocateTNSNames();
            path = std::move(location.Path);
            origin = std::move(location.Origin);
        } else {
            path = GetTNSNamesPath(ABase, AHome);
            origin = "Oracle base " + Quoted(ABase) + " and home " + Quoted(AHome);
        }
        // Existence is tested before reading, so a missing file yields a "not found" message that
        // names the base and home instead of a read error.
        if (!IsRegularFile(path))
            throw EOracleConfigError(
                Quoted(path) + " not found in call to TNSNamesConnectString using OracleBase=" +
                Quoted(ABase) + " and Version=" + Quoted(AHome));
    } else if (!IsRegularFile(path)) {
        throw EOracleConfigError(
            Quoted(path) + " not found in call to TNSNamesConnectString using configured path");
    }

    const std::string descriptor =
        FindTNSNamesDescriptor(DecodeTNSNamesText(ReadFileBytes(path)), alias);
    if (descriptor.empty())
        throw EOracleConfigError("Alias " + Quoted(alias) + " not found in " + Quoted(path) +
                                 " in call to TNSNamesConnectString");
    LogMessage(1, "Using alias " + Quoted(alias) + " of " + Quoted(path) + " (" + origin + ")",
               LogTagInfo, "TNSNamesConnectString");
    return descriptor;
}

namespace {

// The allowed characters cover host names, IPv4 addresses and bracketed IPv6 text. "(", ")", ";",
// "=" and blanks are all outside the set.
bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
}

} // namespace

void CheckOracleHostText(const std::string &AHost) {
    // An empty host fails the same way as a host with a character outside the set.
    if (AHost.empty() || !std::all_of(AHost.begin(), AHost.end(), IsHostNameChar)) {
        // Control characters are shown as "?" so the message stays one line.
        std::string shown = AHost;
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; },
            '?');
        throw EOracleConfigError("The database host " + Quoted(shown) +
                                 " is not a host name: only letters, digits and \". - _ : [ ] %\" "
                                 "may be used");
    }
}

std::string ConstructOracleADOConnectionString(const std::string &AServiceName,
                                               const std::string &AUserName,
                                               const std::string &APassword, int APort,
                                               const std::string &AHost) {
    // The host is checked before any text is built, so a refused host produces no string. With
    // host "db1" and port 1521, the address reads "(HOST=db1)(PORT = 1521)".
    CheckOracleHostText(AHost);
    return "Provider=OraOLEDB.Oracle;Data Source=(DESCRIPTION=(ADDRESS_LIST=(ADDRESS= "
           "(PROTOCOL=TCP)(HOST=" +
           AHost + ")(PORT = " + std::to_string(APort) +
           ")))(CONNECT_DATA=(SERVICE_NAME=" + AServiceName + ")));;User Id=" + AUserName +
           ";Password=" + APassword + ";";
}
