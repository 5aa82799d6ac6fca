#include "uVarnelBackend.h"

#include "uVarnelProviders.h"

#include <QCoreApplication>

#include <atomic>

namespace {

QString NewConnectionName() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("varnel-rpro-%1").arg(++counter);
}

std::shared_ptr<TConnectionCore> Connect(const TConnectionParams &AParams,
                                         std::unique_ptr<TVarnelBackend> ABackend) {
    if (!QCoreApplication::instance())
        throw EDatabaseError("The database drivers need a QCoreApplication; none exists");
    const QString name = NewConnectionName();
    QSqlDatabase db = ABackend->Connect(name, AParams);
    return std::make_shared<TConnectionCore>(std::move(db), name, AParams, std::move(ABackend));
}

} // namespace

void RaiseSqlError(const std::string &AContext, const QSqlError &AError) {
    std::string text = AError.driverText().toStdString();
    const std::string db = AError.databaseText().toStdString();
    if (!db.empty() && db != text)
        text += text.empty() ? db : " (" + db + ")";
    if (text.empty())
        text = "unknown error";
    throw EDatabaseError(AContext + ": " + text);
}

TConnectionCore::~TConnectionCore() {
    Db.close();
    Db = QSqlDatabase();
    QSqlDatabase::removeDatabase(Name);
}

std::shared_ptr<TConnectionCore> OpenConnectionCore(const TConnectionParams &AParams) {
    return Connect(AParams, BackendForProvider(AParams.Provider));
}

std::shared_ptr<TConnectionCore> CloneConnectionCore(const TConnectionCore &ACore) {
    return Connect(ACore.Params, ACore.Backend->Clone());
}
