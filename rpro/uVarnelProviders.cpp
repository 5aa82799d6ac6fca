#include "uVarnelProviders.h"

#include "uHVGeneral.h"
#include "uHVRegistry.h"
#include "uVarnelBackend.h"

#include <algorithm>

namespace {

// Raises when `value` of the provider key names code to load or a place and
// the registry file it comes from could be changed by others than root and
// this account (a member of the installation's group could otherwise make
// whoever opens the database load their library or read their file).
// A place to read (a database file) may also come from a file the
// installation's account writes; code to load (a driver) may not.
void RequireTrustedStore(const std::string &provider, const std::string &key,
                         const std::string &name, const std::string &value,
                         bool placeToRead = false) {
    const std::string problem = RegistryStoreWriters(
        HKEY_LOCAL_MACHINE, placeToRead ? RegistryRootOwner() : std::nullopt);
    if (problem.empty())
        return;
    throw EDatabaseError("Provider \"" + provider + "\": the value " + name + "=\"" + value +
                         "\" of HKEY_LOCAL_MACHINE\\" + key + " in \"" +
                         RegistryStoreFile(HKEY_LOCAL_MACHINE) +
                         "\" is refused: it names a library or a file, and " + problem +
                         ". Register the ODBC driver by name in /etc/odbcinst.ini, or let only "
                         "root and the service's account write the registry");
}

// Whether ODBC attributes choose a driver or a data source of their own.
bool NamesDriverOrSource(const std::string &attributes) {
    std::size_t pos = 0;
    while (pos < attributes.size()) {
        const std::size_t end = std::min(attributes.find(';', pos), attributes.size());
        const std::string pair = attributes.substr(pos, end - pos);
        const std::string keyName = UpperCase(Trim(pair.substr(0, pair.find('='))));
        if (keyName == "DRIVER" || keyName == "DSN" || keyName == "FILEDSN" || keyName == "SAVEFILE")
            return true;
        pos = end + 1;
    }
    return false;
}

// A whole-number value of the provider key from AMin to AMax (`AUnit`
// names what it counts, for the refusal); the default when the value is
// missing or empty.
int ReadCount(TRegistry &AReg, const char *AName, int ADefault, int AMin, int AMax,
              const char *AUnit, const std::string &AKey) {
    const std::string text = Trim(AReg.ReadString(AName));
    if (text.empty())
        return ADefault;
    const auto value = TryStrToInt(text);
    if (!value || *value < AMin || *value > AMax)
        throw EDatabaseError(std::string("The value ") + AName + " \"" + text +
                             "\" in HKEY_LOCAL_MACHINE\\" + AKey + " is not a number of " + AUnit +
                             " from " + std::to_string(AMin) + " to " + std::to_string(AMax));
    return *value;
}

// A time-out in whole seconds, 1 to 3600.
int ReadLimitSeconds(TRegistry &AReg, const char *AName, int ADefault, const std::string &AKey) {
    return ReadCount(AReg, AName, ADefault, 1, 3600, "seconds", AKey);
}

} // namespace

std::unique_ptr<TVarnelBackend> BackendForProvider(const std::string &AProvider) {
    const std::string provider = Trim(AProvider);
    if (provider.empty())
        throw EDatabaseError("The connection string names no provider");
    const std::string key = std::string(ProvidersKey) + "\\" + provider;

    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (reg.OpenKeyReadOnly(key)) {
        const std::string backend = Trim(reg.ReadString("Backend"));
        if (SameText(backend, "SQLite")) {
            const std::string database = reg.ReadString("Database");
            if (Trim(database).empty())
                throw EDatabaseError("Provider \"" + provider + "\" has no Database value in " +
                                     "HKEY_LOCAL_MACHINE\\" + key);
            RequireTrustedStore(provider, key, "Database", database, true);
            return CreateSQLiteBackend(provider, database);
        }
        if (SameText(backend, "ODBC")) {
            TODBCOptions options;
            options.Driver = Trim(reg.ReadString("Driver"));
            if (options.Driver.empty())
                options.Driver = provider;
            if (const std::string attribute = Trim(reg.ReadString("DataSourceAttribute"));
                !attribute.empty())
                options.DataSourceAttribute = attribute;
            if (options.Driver.find('/') != std::string::npos)
                RequireTrustedStore(provider, key, "Driver", options.Driver);
            options.Attributes = Trim(reg.ReadString("Attributes"));
            if (NamesDriverOrSource(options.Attributes))
                RequireTrustedStore(provider, key, "Attributes", options.Attributes);
            const std::string dialect = Trim(reg.ReadString("Dialect"));
            if (SameText(dialect, "SQLite"))
                options.Dialect = TODBCDialect::SQLite;
            else if (SameText(dialect, "PostgreSQL"))
                options.Dialect = TODBCDialect::PostgreSQL;
            else if (!dialect.empty() && !SameText(dialect, "Oracle"))
                throw EDatabaseError("Provider \"" + provider + "\" has the unknown dialect \"" +
                                     dialect + "\" in HKEY_LOCAL_MACHINE\\" + key +
                                     " (expected Oracle, SQLite or PostgreSQL)");
            TDatabaseLimits &limits = options.Limits;
            limits.LoginSeconds = ReadLimitSeconds(reg, "LoginTimeoutSeconds", limits.LoginSeconds, key);
            limits.StatementSeconds =
                ReadLimitSeconds(reg, "StatementTimeoutSeconds", limits.StatementSeconds, key);
            limits.RowSeconds = ReadLimitSeconds(reg, "RowTimeoutSeconds", limits.RowSeconds, key);
            if (const std::string separate = Trim(reg.ReadString("SeparateProcess")); !separate.empty())
                options.SeparateProcess = separate == "1";
            // Rows per fetch: 0 reads one at a time through Qt's driver.
            options.FetchRows =
                ReadCount(reg, "FetchRows", TODBCOptions().FetchRows, 0, 100000, "rows", key);
            return CreateODBCBackend(std::move(options));
        }
        throw EDatabaseError("Provider \"" + provider + "\" has the unknown backend \"" + backend +
                             "\" in HKEY_LOCAL_MACHINE\\" + key + " (expected SQLite or ODBC)");
    }
    if (ODBCDriverInstalled(provider)) {
        TODBCOptions options;
        options.Driver = provider;
        return CreateODBCBackend(std::move(options));
    }
    throw EDatabaseError("Provider \"" + provider + "\" is not registered: no key HKEY_LOCAL_MACHINE\\" +
                         key + " and no ODBC driver of that name");
}
