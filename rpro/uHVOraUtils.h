// Finding the Oracle client installation and the Retail Pro database's
// connect descriptor: the Oracle home in the registry, or where our
// registry holds none, the environment an Oracle client on Linux reads
// ($TNS_ADMIN, then $ORACLE_HOME/network/admin); its tnsnames.ora, one
// entry of that file, and the connection string used with a configured
// database host.
//
// Paths use "/" (an Oracle home from the registry keeps the Windows layout
// below it: <base>/<home name>/NETWORK/ADMIN/tnsnames.ora). The registry is
// read through our registry layer under HKEY_LOCAL_MACHINE (see
// uHVRegistry.h).
//
// Failures raise EOracleConfigError with the message text the log shows;
// a damaged registry store raises ERegistryException. Nothing here logs a
// failure; GetOracleBase logs what it found. Any thread may call these
// functions.
#pragma once

#include "uHVExceptions.h"

#include <string>
#include <string_view>

// The Oracle client installation or its tnsnames.ora could not be found or
// does not name the database.
class EOracleConfigError : public Exception {
public:
    using Exception::Exception;
};

// The registry holds no Oracle home: no ORACLE key, or no "KEY_" subkey
// under it. The lookup then turns to the environment.
class EOracleHomeMissing : public EOracleConfigError {
public:
    using EOracleConfigError::EOracleConfigError;
};

// Reads the Oracle home from HKEY_LOCAL_MACHINE\SOFTWARE\ORACLE (or
// SOFTWARE\WOW6432Node\ORACLE when the first is missing): the last subkey
// whose name starts with "KEY_" (case-sensitive) in the registry's order.
// ABase is its ORACLE_BASE value, or, without one, the directory that holds
// the ORACLE_HOME directory (the home directory must then be named after
// the home, as the Oracle installer names it); AHome is the subkey name
// without "KEY_". Logs the result at level 1 under "GetOracleBase".
void GetOracleBase(std::string &ABase, std::string &AHome);

// ABase/AHome/NETWORK/ADMIN/tnsnames.ora. With an empty ABase the file is
// the one LocateTNSNames finds (and AHome is not used).
std::string GetTNSNamesPath(const std::string &ABase, const std::string &AHome);

// The tnsnames.ora of the Oracle client and how it was found.
struct TTNSNamesLocation {
    std::string Path;
    // For the log and the setup check: "Oracle home "<home>" in the
    // registry", "$TNS_ADMIN" or "$ORACLE_HOME/network/admin".
    std::string Origin;
};

// Where the Oracle client keeps its tnsnames.ora:
// 1. the registry's Oracle home (GetOracleBase), when the registry has one:
//    <base>/<home>/NETWORK/ADMIN/tnsnames.ora, whether or not the file is
//    there (the registry keys win over the environment);
// 2. otherwise $TNS_ADMIN/tnsnames.ora, then
//    $ORACLE_HOME/network/admin/tnsnames.ora (lower case, as on Linux):
//    the first of them that is a file. An empty variable counts as unset.
// Raises what GetOracleBase raised when the registry's Oracle keys are
// incomplete, or (without any keys) when neither variable is set; raises
// EOracleConfigError naming the places looked at when a variable is set
// but no tnsnames.ora is there.
TTNSNamesLocation LocateTNSNames();

// The connect descriptor of the entry AAlias (trimmed, any case) of a
// tnsnames.ora file: AFilePath, or when that is empty the file that
// GetTNSNamesPath gives for ABase and AHome (LocateTNSNames when ABase is
// empty too). The descriptor keeps its parentheses and inner blanks; line
// breaks are removed. Logs at level 1 which alias of which file it used.
//
// When no entry of the file matches (or the matching entry has no
// parenthesised descriptor), this raises EOracleConfigError
// ("Alias "RPROODS" not found in "<path>" in call to TNSNamesConnectString")
// rather than returning an empty descriptor, so that the log names the
// file to fix instead of a provider error about an empty data source.
std::string TNSNamesConnectString(const std::string &AAlias, const std::string &AFilePath,
                                  const std::string &ABase, const std::string &AHome);

// The descriptor search itself, on the text of a tnsnames.ora file already
// decoded to UTF-8 with CR LF line ends. Returns the empty text when no
// entry matches. Exposed for tests and the fuzz target.
std::string FindTNSNamesDescriptor(std::string_view AText, std::string_view AAlias);

// The file's bytes as UTF-8 text with CR LF line ends: a byte-order mark
// selects UTF-8 or UTF-16 (LE or BE), otherwise Windows-1252 is assumed.
std::string DecodeTNSNamesText(std::string_view ABytes);

// Raises EOracleConfigError (naming the host) unless AHost is a host name
// that ConstructOracleADOConnectionString accepts.
void CheckOracleHostText(const std::string &AHost);

// "Provider=OraOLEDB.Oracle;Data Source=(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=
// (PROTOCOL=TCP)(HOST=<host>)(PORT = <port>)))(CONNECT_DATA=(SERVICE_NAME=
// <service>)));;User Id=<user>;Password=<password>;" (one line; every blank
// and semicolon as shown). The host is pasted into the text, so a host that
// holds anything but letters, digits and ". - _ : [ ] %" (a name, an IPv4 or
// a bracketed IPv6 address) raises EOracleConfigError instead: a ";", "(",
// ")" or "=" would otherwise rewrite the connection string.
std::string ConstructOracleADOConnectionString(const std::string &AServiceName,
                                               const std::string &AUserName,
                                               const std::string &APassword, int APort,
                                               const std::string &AHost);
