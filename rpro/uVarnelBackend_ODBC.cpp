// The ODBC backend: Qt's QODBC driver over unixODBC, statements as they
// stand (or through the Oracle-dialect adapter for a SQLite or PostgreSQL
// data source).
#include "uVarnelBackend.h"

#include "uHVDateTime.h"
#include "uHVLogging.h"
#include "uVarnelDBWorker.h"
#include "uVarnelODBCBlockFetch.h"
#include "uVarnelOraDialect.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>

namespace {

// An ODBC attribute value; braced (with "}" doubled) when it holds a
// character that would end or open a value.
std::string OdbcValue(const std::string &value) {
    const bool edgeBlank = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    if (value.find_first_of(";{}") == std::string::npos && !edgeBlank)
        return value;
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    return out + "}";
}

// The five-character SQLSTATE of the first diagnostic record of an ODBC
// handle that Qt holds in AHandle; empty when there is none.
// The ODBC handle that Qt's driver gives as a QVariant (a SQLHANDLE, which
// Qt's type system knows as "void*"); null when it gives none.
SQLHANDLE OdbcHandle(const QVariant &AHandle) {
    if (!AHandle.isValid() || (qstrcmp(AHandle.typeName(), "SQLHANDLE") != 0 &&
                               qstrcmp(AHandle.typeName(), "void*") != 0))
        return nullptr;
    return *static_cast<const SQLHANDLE *>(AHandle.constData());
}

std::string SqlStateOf(const QVariant &AHandle, SQLSMALLINT AType) {
    SQLHANDLE handle = OdbcHandle(AHandle);
    if (!handle)
        return {};
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[8];
    SQLSMALLINT length = 0;
    const SQLRETURN r = SQLGetDiagRec(AType, handle, 1, state, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(r))
        return {};
    return std::string(reinterpret_cast<const char *>(state), 5);
}

std::string StatementState(const QSqlQuery &AQuery) {
    return AQuery.result() ? SqlStateOf(AQuery.result()->handle(), SQL_HANDLE_STMT) : std::string();
}

// A time-out that the driver itself reported (its query or login time-out,
// or the server's statement time-out).
bool IsDriverTimeout(const std::string &AState) {
    return AState == "HYT00" || AState == "HYT01" || AState == "57014";
}

using TClock = std::chrono::steady_clock;

// ASQL with each ":name" of AParams (outside quotes) written as its
// integer. SQLite's ODBC driver steps through the rows of a statement
// without parameters, but reads the whole result into memory before the
// first row of one with parameters; the values are integers, so the text
// stays the same statement.
std::string WithIntegersInline(const std::string &ASQL, const TStatementParams &AParams) {
    const auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    out.reserve(ASQL.size());
    for (std::size_t i = 0; i < ASQL.size();) {
        const char c = ASQL[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = ASQL.find(c, i + 1);
            const std::size_t end = close == std::string::npos ? ASQL.size() : close + 1;
            out.append(ASQL, i, end - i);
            i = end;
            continue;
        }
        if (c == ':' && i + 1 < ASQL.size() && nameChar(ASQL[i + 1]) &&
            (i == 0 || (ASQL[i - 1] != ':' && !nameChar(ASQL[i - 1])))) {
            std::size_t j = i + 1;
            while (j < ASQL.size() && nameChar(ASQL[j]))
                ++j;
            if (const auto it = AParams.find(ASQL.substr(i + 1, j - i - 1)); it != AParams.end()) {
                out += std::to_string(it->second);
                i = j;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// A SQLite data source read as the SQLite backend reads its file: the file
// memory-mapped (SQLite maps at most the file's size) and the sorter
// allowed a helper thread (see SQLiteMapSize, SQLiteSortThreads). A setting
// the driver refuses leaves the connection reading as usual.
void PrepareSQLiteReading(const QSqlDatabase &ADb) {
    QSqlQuery pragma(ADb);
    pragma.exec(QStringLiteral("pragma mmap_size=%1").arg(SQLiteMaxMapBytes));
    pragma.exec(QStringLiteral("pragma threads=%1").arg(SQLiteSortThreads()));
}

// A PostgreSQL server plans a cursor's statement for its first tenth of
// rows by default (cursor_tuple_fraction 0.1), which is how psqlODBC runs a
// statement when it streams (UseDeclareFetch); every statement here is read
// to its end, so it is planned for all its rows, as the server plans it for
// any other client.
void PreparePostgreSQLReading(const QSqlDatabase &ADb) {
    QSqlQuery(ADb).exec(QStringLiteral("set cursor_tuple_fraction = 1"));
}

// Rows through Qt's ODBC driver, every fetch bounded: the first row within
// what is left of the statement's limit, each further row within the row
// limit. With a block reader (uVarnelODBCBlockFetch.h) rows come from its
// blocks, and only a fetch of a block waits on the driver.
class TODBCRows : public TVarnelRows {
public:
    TODBCRows(QSqlQuery AQuery, std::shared_ptr<TConnectionSockets> ASockets, std::string AName,
              TDatabaseLimits ALimits, TClock::time_point AFirstRowDeadline,
              std::unique_ptr<TODBCBlockFetch> ABlock = nullptr)
        : FQuery(std::move(AQuery)), FSockets(std::move(ASockets)), FName(std::move(AName)),
          FLimits(ALimits), FFirstRowDeadline(AFirstRowDeadline), FBlock(std::move(ABlock)) {}

    std::vector<std::string> ColumnNames() const override { return QueryColumnNames(FQuery); }

    bool Next() override {
        // A statement whose fetch failed is never fetched from again: after
        // a lost connection a driver may hold a half-freed result.
        if (FFailed)
            throw EDatabaseError("Reading rows: an earlier fetch of " + FName + " failed");
        if (FBlock && FFetched && FBlock->NextInBlock())
            return true;
        const bool first = !FFetched;
        FFetched = true;
        std::unique_ptr<TDatabaseWait> firstWait;
        if (first)
            firstWait = std::make_unique<TDatabaseWait>(
                FSockets, "running " + FName, FLimits.StatementSeconds,
                std::chrono::duration_cast<std::chrono::milliseconds>(FFirstRowDeadline - TClock::now()));
        else if (!FRowWait)
            FRowWait = std::make_unique<TDatabaseWait>(FSockets, "reading rows of " + FName,
                                                       FLimits.RowSeconds);
        else
            FRowWait->Restart(std::chrono::seconds(FLimits.RowSeconds));
        // One wait serves every further fetch, held between them: a driver
        // that fetches one row at a time does so a million times.
        TDatabaseWait *const wait = first ? firstWait.get() : FRowWait.get();
        const bool fetched = FetchRow();
        if (!first)
            FRowWait->Pause(); // an ended wait stays ended for Check
        if (fetched) {
            wait->Check();
            return true;
        }
        const QSqlError error = FBlock ? FBlockError : FQuery.lastError();
        if (!error.isValid()) {
            wait->Check();
            return false;
        }
        FFailed = true;
        wait->Check();
        const std::string state = StatementState(FQuery);
        if (IsDriverTimeout(state))
            wait->RaiseExpired();
        RaiseSqlError("Reading rows of " + FName, error, state);
    }

    QVariant Value(int AIndex) const override {
        return FBlock ? FBlock->Value(AIndex) : FQuery.value(AIndex);
    }
    bool Text7Bit(int AIndex, std::string &AText) const override {
        return FBlock && FBlock->Text7Bit(AIndex, AText);
    }
    bool Number(int AIndex, double &ANumber) const override {
        return FBlock && FBlock->Number(AIndex, ANumber);
    }

private:
    // The next row from the driver: through Qt's driver, or the first row
    // of the next block.
    bool FetchRow() {
        if (!FBlock)
            return FQuery.next();
        switch (FBlock->Fetch()) {
        case TODBCBlockFetch::TFetch::Row:
            return true;
        case TODBCBlockFetch::TFetch::End:
            return false;
        case TODBCBlockFetch::TFetch::Error:
            break;
        }
        // Worded as Qt's driver words a failed fetch.
        FBlockError = QSqlError(QStringLiteral("Unable to fetch next"),
                                QString::fromStdString(FBlock->ErrorText()),
                                QSqlError::ConnectionError);
        return false;
    }

    QSqlQuery FQuery;
    std::shared_ptr<TConnectionSockets> FSockets;
    std::string FName;
    TDatabaseLimits FLimits;
    TClock::time_point FFirstRowDeadline;
    bool FFetched = false;
    bool FFailed = false;
    // The wait of the fetches after the first, held between them.
    std::unique_ptr<TDatabaseWait> FRowWait;
    // Declared after FQuery: unbinds the statement before Qt frees it.
    std::unique_ptr<TODBCBlockFetch> FBlock;
    QSqlError FBlockError;
};

class TODBCBackend : public TVarnelBackend {
public:
    TODBCBackend(TODBCOptions options) : FOptions(std::move(options)) {}

    QSqlDatabase Connect(const QString &AName, const TConnectionParams &AParams) const override {
        std::string text = "DRIVER=" + OdbcValue(FOptions.Driver) + ";" +
                           FOptions.DataSourceAttribute + "=" + OdbcValue(AParams.DataSource) +
                           ";UID=" + OdbcValue(AParams.UserId) + ";PWD=" +
                           OdbcValue(AParams.Password) + ";";
        // After ours: a driver takes the first of repeated attributes, so
        // these add settings and never replace the ones above.
        if (!FOptions.Attributes.empty())
            text += FOptions.Attributes + (FOptions.Attributes.back() == ';' ? "" : ";");
        // QODBC reads any database name containing ".dsn" as a file DSN.
        if (QString::fromStdString(text).contains(QStringLiteral(".dsn"), Qt::CaseInsensitive))
            throw EDatabaseError("The ODBC connection text may not contain \".dsn\"");
        const TDatabaseLimits &limits = FOptions.Limits;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), AName);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(AName);
            throw EDatabaseError("Qt's QODBC driver is not available");
        }
        db.setDatabaseName(QString::fromStdString(text));
        // The driver's own login limit, a second after ours so that ours
        // ends the wait and names it; the driver's stands behind it.
        db.setConnectOptions(
            QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(limits.LoginSeconds + 1));
        FSockets->BeforeLogin();
        TDatabaseWait wait(FSockets, "logging in", limits.LoginSeconds);
        const bool open = db.open();
        if (open && !wait.Ended()) {
            FSockets->AfterLogin(std::max(1, limits.RowSeconds / 2));
            if (FOptions.Dialect == TODBCDialect::SQLite)
                PrepareSQLiteReading(db);
            else if (FOptions.Dialect == TODBCDialect::PostgreSQL)
                PreparePostgreSQLReading(db);
            return db;
        }
        const QSqlError error = db.lastError();
        if (open)
            db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(AName);
        wait.Check();
        RaiseSqlError("Connecting through ODBC driver \"" + FOptions.Driver + "\"", error);
    }

    std::unique_ptr<TVarnelRows> Execute(const QSqlDatabase &ADb, const std::string &ADriverText,
                                         const TStatementParams &AParams,
                                         const std::string &AName) const override {
        const TDatabaseLimits &limits = FOptions.Limits;
        const auto firstRowDeadline = TClock::now() + std::chrono::seconds(limits.StatementSeconds);
        TDatabaseWait wait(FSockets, "running " + AName, limits.StatementSeconds);
        QSqlQuery query(ADb);
        query.setForwardOnly(true);
        const bool inlineParams = FOptions.Dialect == TODBCDialect::SQLite;
        const std::string text = inlineParams ? WithIntegersInline(ADriverText, AParams) : ADriverText;
        if (!query.prepare(QString::fromStdString(text))) {
            wait.Check();
            RaiseSqlError("Preparing the statement", query.lastError(), StatementState(query));
        }
        // The driver's own limit, a second after ours: a server that
        // answers ends a statement that runs too long itself, also when our
        // limit broke the connection and no client waits for it any more.
        if (SQLHANDLE stmt = OdbcHandle(query.result() ? query.result()->handle() : QVariant()))
                SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limits.StatementSeconds + 1)),
                               0);
        for (const auto &[name, value] : AParams)
            if (!inlineParams)
                query.bindValue(QString::fromStdString(":" + name), value);
        if (!query.exec()) {
            wait.Check();
            const std::string state = StatementState(query);
            if (IsDriverTimeout(state))
                wait.RaiseExpired();
            RaiseSqlError("Running the statement", query.lastError(), state);
        }
        wait.Check();
        std::unique_ptr<TODBCBlockFetch> block = BlockReader(ADb, query);
        return std::make_unique<TODBCRows>(std::move(query), FSockets, AName, limits, firstRowDeadline,
                                           std::move(block));
    }

    std::string DriverText(std::string_view ASQL) const override {
        switch (FOptions.Dialect) {
        case TODBCDialect::SQLite:
            return SQLiteStatementText(ASQL, Now());
        case TODBCDialect::PostgreSQL:
            return PostgreSQLStatementText(ASQL);
        case TODBCDialect::Oracle:
            break;
        }
        return std::string(ASQL);
    }

    std::unique_ptr<TVarnelBackend> Clone() const override {
        return std::make_unique<TODBCBackend>(FOptions);
    }

    // A SQLite data source is a local file: a second connection costs no
    // login. A database server answers a login in a few round trips, far
    // less than the statement costs, and runs the count on a processor of
    // its own while the first connection reads.
    bool CountsAlongside() const override { return true; }

private:
    // A reader of the executed query's rows in blocks; none (today's reader
    // through Qt) when the provider's FetchRows is 0 or the driver refuses
    // row arrays or bound columns, said once per connection in an INFO
    // line (as is a reader held to one row per fetch), or when a column is
    // of a kind the block reader leaves to Qt.
    std::unique_ptr<TODBCBlockFetch> BlockReader(const QSqlDatabase &ADb, const QSqlQuery &AQuery) const {
        std::string refusal = "the provider's FetchRows is 0";
        if (FOptions.FetchRows > 0) {
            const SQLHANDLE dbc = OdbcHandle(ADb.driver()->handle());
            const SQLHANDLE stmt = OdbcHandle(AQuery.result() ? AQuery.result()->handle() : QVariant());
            if (!dbc || !stmt)
                return nullptr;
            TODBCBlockFetch::TSetup setup = TODBCBlockFetch::Create(
                dbc, stmt, AQuery.record(), ADb.driver()->hasFeature(QSqlDriver::Unicode),
                AQuery.numericalPrecisionPolicy() == QSql::LowPrecisionDouble, FOptions.FetchRows);
            if (setup.Refusal.empty())
                return std::move(setup.Reader);
            if (setup.Reader) {
                if (!FRefusalLogged.exchange(true))
                    LogMessage(1, "Reading rows one at a time into bound columns: " + setup.Refusal,
                               LogTagInfo, "ODBC");
                return std::move(setup.Reader);
            }
            refusal = setup.Refusal;
        }
        if (!FRefusalLogged.exchange(true))
            LogMessage(1, "Reading rows one at a time through Qt's ODBC driver: " + refusal,
                       LogTagInfo, "ODBC");
        return nullptr;
    }

    TODBCOptions FOptions;
    mutable std::atomic<bool> FRefusalLogged{false};
    // The sockets of the connection this backend made (one per backend:
    // every connection clones its own).
    const std::shared_ptr<TConnectionSockets> FSockets = std::make_shared<TConnectionSockets>();
};

} // namespace

std::unique_ptr<TVarnelBackend> CreateODBCBackend(TODBCOptions AOptions) {
    if (!AOptions.SeparateProcess)
        AOptions.SeparateProcess = WorkerProgramProblem(DatabaseWorkerProgram()).empty();
    if (*AOptions.SeparateProcess)
        return CreateWorkerODBCBackend(std::move(AOptions));
    return std::make_unique<TODBCBackend>(std::move(AOptions));
}

bool ODBCDriverInstalled(const std::string &ADriver) {
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return false;
    bool found = false;
    if (SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        SQLCHAR name[512];
        SQLCHAR attrs[2048];
        SQLSMALLINT nameLen = 0, attrsLen = 0;
        SQLUSMALLINT direction = SQL_FETCH_FIRST;
        while (!found && SQL_SUCCEEDED(SQLDrivers(env, direction, name, sizeof name, &nameLen, attrs,
                                                  sizeof attrs, &attrsLen))) {
            direction = SQL_FETCH_NEXT;
            found = QString::fromUtf8(reinterpret_cast<const char *>(name))
                        .compare(QString::fromStdString(ADriver), Qt::CaseInsensitive) == 0;
        }
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return found;
}
