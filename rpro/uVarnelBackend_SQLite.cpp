// The embedded SQLite backend: Qt's QSQLITE driver on a read-only database
// file, statements rewritten by the Oracle-dialect adapter.
#include "uVarnelBackend.h"

#include "uHVDateTime.h"
#include "uVarnelOraDialect.h"

#include <filesystem>

namespace {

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
            if (db.open())
                return db;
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

std::unique_ptr<TVarnelBackend> CreateSQLiteBackend(const std::string &AProvider,
                                                    const std::string &ADatabaseFile) {
    return std::make_unique<TSQLiteBackend>(AProvider, ADatabaseFile);
}
