// The two implementations behind TVarnelConnection: how a backend opens a
// Qt SQL connection, what text it gives the driver for a statement and how
// it reads the statement's rows. Internal to rpro/.
#pragma once

#include "uVarnelConnection.h"
#include "uVarnelDBWatch.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rows of a running statement, read forward. Used on the thread of
// the connection it runs on, and destroyed before that connection closes.
class TVarnelRows {
public:
    virtual ~TVarnelRows() = default;
    // The result's column names, in order.
    virtual std::vector<std::string> ColumnNames() const = 0;
    // Moves to the next row (the first at the first call); false after the
    // last. A database error raises EDatabaseError ("Reading rows:
    // ..."), never taken for the end.
    virtual bool Next() = 0;
    // Column AIndex of the current row (0 <= AIndex < column count), as
    // Qt's driver gives it; a null column is a null QVariant.
    virtual QVariant Value(int AIndex) const = 0;
    // Readers that can do without the QVariant: true and the column's
    // bytes in AText when Value would give a QString of 7-bit characters
    // only; true and the number in ANumber when Value would give an
    // integer or a real, or a text that PlainDecimal reads (as
    // QVariant::toDouble converts it). False, the output untouched, for
    // anything else; the caller then takes Value.
    virtual bool Text7Bit(int /*AIndex*/, std::string & /*AText*/) const { return false; }
    virtual bool Number(int /*AIndex*/, double & /*ANumber*/) const { return false; }
};

// A text that QString::toDouble reads as a number: true and that number
// in ANumber for the plain forms a database writes a number in
// ("-12", "0.5", "4250.75": an optional minus, digits without a needless
// leading zero, an optional point with digits after it). False for any
// other text (exponents, blanks, a plus sign...), the output untouched:
// the caller then converts through QVariant as before.
bool PlainDecimal(std::string_view AText, double &ANumber);

// The statement's integer parameters: name as written (without ":") ->
// value.
using TStatementParams = std::map<std::string, int>;

class TVarnelBackend {
public:
    virtual ~TVarnelBackend() = default;
    // Adds the Qt connection `AName` on the calling thread and opens it;
    // raises EDatabaseError (the connection is removed again).
    virtual QSqlDatabase Connect(const QString &AName, const TConnectionParams &AParams) const = 0;
    // The statement text that the driver runs for `ASQL`.
    virtual std::string DriverText(std::string_view ASQL) const = 0;
    virtual std::unique_ptr<TVarnelBackend> Clone() const = 0;
    // Whether a second connection that counts the rows while the first
    // reads them costs little beside the statement (a local file, or a
    // server's login), so that a dataset may count alongside
    // (TVarnelDataset::SetCountAlongside).
    virtual bool CountsAlongside() const { return false; }
    // Runs ADriverText on ADb with AParams (every ":name" of the text has
    // a value) and returns its rows; raises EDatabaseError ("Preparing the
    // statement: ...", "Running the statement: ..."). AName says what the
    // statement is ("the inventory statement") for the errors of a backend
    // that bounds its waits. By default through QSqlQuery, forward only.
    virtual std::unique_ptr<TVarnelRows> Execute(const QSqlDatabase &ADb,
                                                 const std::string &ADriverText,
                                                 const TStatementParams &AParams,
                                                 const std::string &AName) const;
};

std::unique_ptr<TVarnelBackend> CreateSQLiteBackend(const std::string &AProvider,
                                                    const std::string &ADatabaseFile);

// The SQLite connection only reads, so it reads its file through a memory
// mapping instead of copying every page into SQLite's own cache with a
// system call: the mapping covers the whole file up to SQLiteMaxMapBytes
// (pages beyond are read as usual). Mapped pages are the kernel's page
// cache: resident while used, but file-backed and shared, and the kernel
// drops them under memory pressure; the process's own (anonymous) memory
// does not grow with the file.
inline constexpr std::uint64_t SQLiteMaxMapBytes = std::uint64_t(1) << 30;
// The mapping size for ADatabaseFile: its size, at most SQLiteMaxMapBytes;
// 0 when the size cannot be read.
std::uint64_t SQLiteMapSize(const std::string &ADatabaseFile);
// The helper threads SQLite's sorter may use on the connection (its
// "threads" setting): one where the machine has more than one processor,
// else none. A large ordered read sorts (see SQLiteStatementText); the
// helper sorts and writes one part of the rows while the scan reads on.
int SQLiteSortThreads();
// What an ODBC data source speaks: Oracle (statements as they stand), or
// SQLite or PostgreSQL (statements through the Oracle-dialect adapter,
// uVarnelOraDialect.h).
enum class TODBCDialect { Oracle, SQLite, PostgreSQL };
struct TODBCOptions {
    // The ODBC driver's name in odbcinst.ini.
    std::string Driver;
    // The connection attribute that receives the Data Source (DBQ for
    // Oracle's driver).
    std::string DataSourceAttribute = "DBQ";
    // Further "key=value;..." attributes, appended after the driver, the
    // data source and the login (which they cannot replace).
    std::string Attributes;
    TODBCDialect Dialect = TODBCDialect::Oracle;
    // The bounds of its waits (see uVarnelDBWatch.h).
    TDatabaseLimits Limits;
    // The driver runs in a worker process of its own (uVarnelDBWorker.h);
    // unset: when the worker program is installed.
    std::optional<bool> SeparateProcess;
    // Rows per fetch, read in blocks of bound columns
    // (uVarnelODBCBlockFetch.h); 0: one at a time through Qt's driver.
    int FetchRows = 1000;
};
std::unique_ptr<TVarnelBackend> CreateODBCBackend(TODBCOptions AOptions);
// True when unixODBC lists a driver of that name (odbcinst.ini).
bool ODBCDriverInstalled(const std::string &ADriver);

class QSqlQuery;
// The column names of a query's result, in order.
std::vector<std::string> QueryColumnNames(const QSqlQuery &AQuery);

// The one place where Qt SQL errors become our exceptions: "<context>: "
// followed by the driver's and the database's texts, with the SQLSTATE
// when the backend could read one.
[[noreturn]] void RaiseSqlError(const std::string &AContext, const QSqlError &AError,
                                const std::string &ASqlState = {});

// A Qt connection that is open, with its backend. Removing the Qt
// connection when the last user goes.
struct TConnectionCore {
    TConnectionCore(QSqlDatabase ADb, QString AName, TConnectionParams AParams,
                    std::unique_ptr<TVarnelBackend> ABackend)
        : Db(std::move(ADb)), Name(std::move(AName)), Params(std::move(AParams)),
          Backend(std::move(ABackend)) {}
    ~TConnectionCore();
    TConnectionCore(const TConnectionCore &) = delete;
    TConnectionCore &operator=(const TConnectionCore &) = delete;

    QSqlDatabase Db;
    const QString Name;
    const TConnectionParams Params;
    const std::unique_ptr<TVarnelBackend> Backend;
};

// Opens a new core for the parameters on the calling thread.
std::shared_ptr<TConnectionCore> OpenConnectionCore(const TConnectionParams &AParams);
// A new core with the same parameters and backend, on the calling thread.
std::shared_ptr<TConnectionCore> CloneConnectionCore(const TConnectionCore &ACore);
// A new core for the parameters with the given backend, on the calling
// thread (a clone made on another thread).
std::shared_ptr<TConnectionCore> OpenConnectionCore(const TConnectionParams &AParams,
                                                    std::unique_ptr<TVarnelBackend> ABackend);
