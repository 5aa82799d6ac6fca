// The embedded SQLite backend: Qt's QSQLITE driver on a read-only database
// file, statements rewritten by the Oracle-dialect adapter.
#include "uVarnelBackend.h"

#include "uHVDateTime.h"
#include "uVarnelOraDialect.h"

#include <QSqlDriver>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace {

// Readies the open connection ADb for reading large results: its database
// file mapped (see SQLiteMapSize), and SQLite's sorter allowed one helper
// thread on a machine with more than one processor (see SQLiteSortThreads).
// A setting SQLite refuses leaves the connection reading as usual.
void PrepareReading(const QSqlDatabase &ADb, const std::string &AFile) {
    QSqlQuery pragma(ADb);
    const std::uint64_t size = SQLiteMapSize(AFile);
    if (size != 0)
        pragma.exec(QStringLiteral("pragma mmap_size=%1").arg(size));
    pragma.exec(QStringLiteral("pragma threads=%1").arg(SQLiteSortThreads()));
}

// "<AText> (<SQLite's message>)", as Qt's driver words its errors.
[[noreturn]] void RaiseSQLiteError(const std::string &AContext, const char *AText, sqlite3 *ADb) {
    const char *message = sqlite3_errmsg(ADb);
    throw EDatabaseError(AContext + ": " + AText + " (" + (message ? message : "unknown error") +
                         ")");
}

// Rows read with SQLite's own statement on the handle of the Qt connection,
// so that only the columns asked for are converted, and text reaches Qt
// from SQLite's UTF-8 instead of through a UTF-16 copy made by SQLite.
// Values are those of Qt's driver: integers as qlonglong, reals as double,
// text as QString, blobs as QByteArray, null as a null QString.
class TSQLiteRows : public TVarnelRows {
public:
    TSQLiteRows(sqlite3 *ADb, const std::string &ASQL, const TStatementParams &AParams)
        : FDb(ADb) {
        if (sqlite3_prepare_v2(FDb, ASQL.c_str(), static_cast<int>(ASQL.size()) + 1, &FStmt,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(FStmt);
            RaiseSQLiteError("Preparing the statement", "Unable to execute statement", FDb);
        }
        try {
            const int count = sqlite3_bind_parameter_count(FStmt);
            for (int i = 1; i <= count; ++i) {
                const char *name = sqlite3_bind_parameter_name(FStmt, i);
                const auto it = name && name[0] == ':' ? AParams.find(name + 1) : AParams.end();
                if (it == AParams.end())
                    throw EDatabaseError("Running the statement: Parameter count mismatch");
                if (sqlite3_bind_int(FStmt, i, it->second) != SQLITE_OK)
                    RaiseSQLiteError("Running the statement", "Unable to bind parameters", FDb);
            }
            // Qt's driver runs the statement up to its first row here.
            FFirst = sqlite3_step(FStmt);
            if (FFirst != SQLITE_ROW && FFirst != SQLITE_DONE)
                RaiseSQLiteError("Running the statement", "Unable to fetch row", FDb);
        } catch (...) {
            sqlite3_finalize(FStmt);
            throw;
        }
    }
    ~TSQLiteRows() override { sqlite3_finalize(FStmt); }
    TSQLiteRows(const TSQLiteRows &) = delete;
    TSQLiteRows &operator=(const TSQLiteRows &) = delete;

    std::vector<std::string> ColumnNames() const override {
        std::vector<std::string> names;
        const int count = sqlite3_column_count(FStmt);
        for (int i = 0; i < count; ++i) {
            const char *name = sqlite3_column_name(FStmt, i);
            names.emplace_back(name ? name : "");
        }
        return names;
    }

    bool Next() override {
        int result = FFirst;
        if (result != 0)
            FFirst = 0;
        else if (!FDone)
            result = sqlite3_step(FStmt);
        else
            return false;
        if (result == SQLITE_ROW)
            return true;
        FDone = true;
        if (result != SQLITE_DONE)
            RaiseSQLiteError("Reading rows", "Unable to fetch row", FDb);
        return false;
    }

    QVariant Value(int AIndex) const override {
        switch (sqlite3_column_type(FStmt, AIndex)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(sqlite3_column_int64(FStmt, AIndex)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(FStmt, AIndex));
        case SQLITE_NULL:
            return QVariant(QMetaType::fromType<QString>());
        case SQLITE_BLOB:
            return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(FStmt, AIndex)),
                                       sqlite3_column_bytes(FStmt, AIndex)));
        default:
            return QVariant(Text(AIndex));
        }
    }

    bool Text7Bit(int AIndex, std::string &AText) const override {
        if (sqlite3_column_type(FStmt, AIndex) != SQLITE_TEXT)
            return false;
        const auto *utf8 = reinterpret_cast<const char *>(sqlite3_column_text(FStmt, AIndex));
        const int bytes = sqlite3_column_bytes(FStmt, AIndex);
        if (!std::none_of(utf8, utf8 + bytes, [](char c) { return (c & 0x80) != 0; }))
            return false;
        AText.assign(utf8, static_cast<std::size_t>(bytes));
        return true;
    }

    bool Number(int AIndex, double &ANumber) const override {
        switch (sqlite3_column_type(FStmt, AIndex)) {
        case SQLITE_INTEGER:
            ANumber = static_cast<double>(sqlite3_column_int64(FStmt, AIndex));
            return true;
        case SQLITE_FLOAT:
            ANumber = sqlite3_column_double(FStmt, AIndex);
            return true;
        default:
            return false;
        }
    }

private:
    // 7-bit text reads the same in every encoding and is taken from SQLite's
    // UTF-8 as it stands; other text goes through SQLite's own conversion
    // to UTF-16, as in Qt's driver, so that even bytes that are not valid
    // UTF-8 give the characters they give there.
    QString Text(int AIndex) const {
        const auto *utf8 = reinterpret_cast<const char *>(sqlite3_column_text(FStmt, AIndex));
        const int bytes = sqlite3_column_bytes(FStmt, AIndex);
        if (std::none_of(utf8, utf8 + bytes, [](char c) { return (c & 0x80) != 0; }))
            return QString::fromLatin1(utf8, bytes);
        const auto *utf16 = static_cast<const QChar *>(sqlite3_column_text16(FStmt, AIndex));
        return QString(utf16, sqlite3_column_bytes16(FStmt, AIndex) / 2);
    }

    sqlite3 *FDb;
    sqlite3_stmt *FStmt = nullptr;
    int FFirst = 0; // the result of the first step, until Next takes it
    bool FDone = false;
};

class TSQLiteBackend : public TVarnelBackend {
public:
    TSQLiteBackend(std::string provider, std::string file)
        : FProvider(std::move(provider)), FFile(std::move(file)) {}

    QSqlDatabase Connect(const QString &AName, const TConnectionParams &) const override {
        std::error_code ec;
        // SQLite would report a missing file only as "unable to open".
        if (!std::filesystem::is_regular_file(FFile, ec))
            throw EDatabaseError("Database file \"" + FFile + "\" of provider \"" + FProvider +
                                 "\" does not exist");
        QSqlError error;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), AName);
            if (!db.isValid()) {
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(AName);
                throw EDatabaseError("Qt's QSQLITE driver is not available");
            }
            db.setDatabaseName(QString::fromStdString(FFile));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
            if (db.open()) {
                PrepareReading(db, FFile);
                return db;
            }
            error = db.lastError();
        }
        QSqlDatabase::removeDatabase(AName);
        RaiseSqlError("Opening \"" + FFile + "\"", error);
    }

    std::string DriverText(std::string_view ASQL) const override {
        return SQLiteStatementText(ASQL, Now());
    }

    std::unique_ptr<TVarnelBackend> Clone() const override {
        return std::make_unique<TSQLiteBackend>(FProvider, FFile);
    }

    bool CountsAlongside() const override { return true; }

    std::unique_ptr<TVarnelRows> Execute(const QSqlDatabase &ADb, const std::string &ADriverText,
                                         const TStatementParams &AParams,
                                         const std::string &AName) const override {
        const QVariant handle = ADb.driver()->handle();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
            return TVarnelBackend::Execute(ADb, ADriverText, AParams, AName);
        sqlite3 *db = *static_cast<sqlite3 *const *>(handle.constData());
        if (!db)
            return TVarnelBackend::Execute(ADb, ADriverText, AParams, AName);
        return std::make_unique<TSQLiteRows>(db, ADriverText, AParams);
    }

private:
    std::string FProvider;
    std::string FFile;
};

} // namespace

std::uint64_t SQLiteMapSize(const std::string &ADatabaseFile) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(ADatabaseFile, ec);
    return ec ? 0 : std::min<std::uint64_t>(size, SQLiteMaxMapBytes);
}

int SQLiteSortThreads() { return std::thread::hardware_concurrency() > 1 ? 1 : 0; }

std::unique_ptr<TVarnelBackend> CreateSQLiteBackend(const std::string &AProvider,
                                                    const std::string &ADatabaseFile) {
    return std::make_unique<TSQLiteBackend>(AProvider, ADatabaseFile);
}
