#include "uVarnelProviders.h"

#include "uHVGeneral.h"
#include "uHVRegistry.h"
#include "uVarnelBackend.h"

namespace {

// A time-out value of the provider key in whole seconds (1 to 3600); the
// default when the value is missing or empty.
int ReadLimitSeconds(TRegistry &AReg, const char *AName, int ADefault, const std::string &AKey) {
    const std::string text = Trim(AReg.ReadString(AName));
    if (text.empty())
        return ADefault;
    const auto seconds = TryStrToInt(text);
    if (!seconds || *seconds < 1 || *seconds > 3600)
        throw EDatabaseError(std::string("The value ") + AName + " \"" + text +
                             "\" in HKEY_LOCAL_MACHINE\\" + AKey +
                             " is not a number of seconds from 1 to 3600");
    return *seconds;
}

// The provider's FetchRows: rows per fetch from 0 (one at a time through
// Qt's driver) to 100000; the default when missing or empty.
int ReadFetchRows(TRegistry &AReg, const std::string &AKey) {
    const std::string text = Trim(AReg.ReadString("FetchRows"));
    if (text.empty())
        return TODBCOptions().FetchRows;
    const auto rows = TryStrToInt(text);
    if (!rows || *rows < 0 || *rows > 100000)
        throw EDatabaseError("The value FetchRows \"" + text + "\" in HKEY_LOCAL_MACHINE\\" + AKey +
                             " is not a number of rows from 0 to 100000");
    return *rows;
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
            options.Attributes = Trim(reg.ReadString("Attributes"));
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
            options.FetchRows = ReadFetchRows(reg, key);
            return CreateODBCBackend(std::move(options));
        }
        throw EDatabaseError("Provider \"" + provider + "\" has the unknown backend \"" + backend +
                             "\" in HKEY_LOCAL_MACHINE\\" + key + " (expected SQLite or ODBC)");
    }
    if (ODBCDriverInstalled(provider))
        return CreateODBCBackend({.Driver = provider});
    throw EDatabaseError("Provider \"" + provider + "\" is not registered: no key HKEY_LOCAL_MACHINE\\" +
                         key + " and no ODBC driver of that name");
}
