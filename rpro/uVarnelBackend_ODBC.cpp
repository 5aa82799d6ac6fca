// The ODBC backend: Qt's QODBC driver over unixODBC, statements as they
// stand (or through the Oracle-dialect adapter for a SQLite or PostgreSQL
// data source).
#include "uVarnelBackend.h"

#include "uHVDateTime.h"
#include "uVarnelOraDialect.h"

#include <sql.h>
#include <sqlext.h>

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
        QSqlError error;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), AName);
            if (!db.isValid()) {
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(AName);
                throw EDatabaseError("Qt's QODBC driver is not available");
            }
            db.setDatabaseName(QString::fromStdString(text));
            if (db.open())
                return db;
            error = db.lastError();
        }
        QSqlDatabase::removeDatabase(AName);
        RaiseSqlError("Connecting through ODBC driver \"" + FOptions.Driver + "\"", error);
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

private:
    TODBCOptions FOptions;
};

} // namespace

std::unique_ptr<TVarnelBackend> CreateODBCBackend(TODBCOptions AOptions) {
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
