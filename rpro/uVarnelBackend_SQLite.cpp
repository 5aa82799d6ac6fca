// The embedded SQLite backend: Qt's QSQLITE driver on a read-only database
// file, statements rewritten by the Oracle-dialect adapter.
#include "uVarnelBackend.h"

#include "uHVDateTime.h"
#include "uVarnelOraDialect.h"

#include <QSqlQuery>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace {

// Maps the database file of the open connection ADb (see SQLiteMapSize).
// A mapping SQLite refuses leaves the connection reading as usual.
void MapDatabaseFile(const QSqlDatabase &ADb, const std::string &AFile) {
    const std::uint64_t size = SQLiteMapSize(AFile);
    if (size == 0)
        return;
    QSqlQuery pragma(ADb);
    pragma.exec(QStringLiteral("pragma mmap_size=%1").arg(size));
}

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
                MapDatabaseFile(db, FFile);
                return db;
            }
            error = db.lastError();
        }
        QSqlDatabase::removeDatabase(AName);
        RaiseSqlError("Opening \"" + FFile + "\"", error);
    }

    std::string DriverText(std::string_view ASQL) const override {
        return TranslateOracleToSQLite(ASQL, Now());
    }

    std::unique_ptr<TVarnelBackend> Clone() const override {
        return std::make_unique<TSQLiteBackend>(FProvider, FFile);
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

std::unique_ptr<TVarnelBackend> CreateSQLiteBackend(const std::string &AProvider,
                                                    const std::string &ADatabaseFile) {
    return std::make_unique<TSQLiteBackend>(AProvider, ADatabaseFile);
}
