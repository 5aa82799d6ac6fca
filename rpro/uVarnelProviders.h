// Provider registration: which backend serves a provider name of a
// connection string ("OraOLEDB.Oracle").
//
// A provider is registered in our registry under
//   HKEY_LOCAL_MACHINE\SOFTWARE\HolvardSoftware\Varnel\Providers\<name>
// with the string values
//   Backend              "SQLite" or "ODBC"
//   Database             SQLite: path of the database file (the Data Source
//                        of the connection string is not used)
//   Driver               ODBC: the driver's name in odbcinst.ini (default:
//                        the provider name)
//   DataSourceAttribute  ODBC: the connection attribute that receives the
//                        Data Source (default "DBQ", as Oracle's ODBC
//                        driver names it)
//   Attributes           ODBC: further "key=value;..." connection
//                        attributes for the driver, added after the
//                        driver, the data source and the login (which they
//                        cannot replace): "FBS=1048576" sets the fetch
//                        buffer of Oracle's driver
//   Dialect              ODBC: "Oracle" (default): statements as they
//                        stand; "SQLite": through the Oracle-dialect
//                        adapter, for an ODBC data source that is a SQLite
//                        database; "PostgreSQL": through its PostgreSQL
//                        translation, for a PostgreSQL 15 server (psqlODBC)
//   LoginTimeoutSeconds  ODBC: the longest wait for the login (default 15)
//   StatementTimeoutSeconds
//                        ODBC: the longest wait from the start of a
//                        statement to its first row (default 30)
//   RowTimeoutSeconds    ODBC: the longest wait for the next row while
//                        reading (default 60)
//                        (whole seconds from 1 to 3600; see uVarnelDBWatch.h)
//   SeparateProcess      ODBC: "1" runs the driver in a worker process of
//                        its own, so that a driver's crash ends only that
//                        process (see uVarnelDBWorker.h); "0" in the
//                        program's own process; default: in a worker when
//                        the worker program is installed beside the program
//   FetchRows            ODBC: rows fetched per driver call, read from
//                        columns bound to row arrays (default 1000; 0 reads
//                        one row at a time through Qt's driver; see
//                        uVarnelODBCBlockFetch.h)
// A provider without a key is served by the ODBC driver of the same name
// when odbcinst.ini has one, so a retailer can register Oracle's ODBC
// driver as "OraOLEDB.Oracle" and need nothing else. Otherwise opening
// fails with an error naming both places.
//
// Reads the registry at each call; any thread.
#pragma once

#include <memory>
#include <string>

class TVarnelBackend;

inline constexpr const char *ProvidersKey = "SOFTWARE\\HolvardSoftware\\Varnel\\Providers";

std::unique_ptr<TVarnelBackend> BackendForProvider(const std::string &AProvider);
