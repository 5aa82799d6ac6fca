/*
 * Opens Qt SQL connections and runs statements for the backends. Connect gives each connection a
 * process-unique Qt name and lets the backend open it. It then hands the database, name,
 * parameters and backend to a shared TConnectionCore, whose destructor closes and removes the Qt
 * connection when the last owner lets go. The default Execute prepares a forward-only QSqlQuery,
 * binds integer parameters by name and wraps the query in TQtRows; Qt errors met on these paths
 * become EDatabaseError through RaiseSqlError. PlainDecimal is a quick path for plain numeric
 * text.
 */
#include "uVarnelBackend.h"

#include "uVarnelProviders.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>
#include <charconv>
#include <system_error>

bool PlainDecimal(std::string_view AText, double &ANumber) {
    // Both std::from_chars and Qt's conversion round a decimal text to the
    // nearest double, so the forms checked here give the same number; a
    // long text is left to Qt (its conversion rounds beyond some hundreds
    // of digits differently).
    if (AText.empty() || AText.size() > 64)
        return false;
    // i skips an optional minus, and digits remembers where the digits start. For "4250.75", the
    // whole part ends at the point (i = 4), the fraction starts at 5 and ends at 7, the text's
    // length, so the text is accepted.
    std::size_t i = AText[0] == '-' ? 1 : 0;
    const std::size_t digits = i;
    while (i < AText.size() && AText[i] >= '0' && AText[i] <= '9')
        ++i;
    const std::size_t whole = i - digits;
    // A text with no digits before the point, or with a leading zero in a whole part longer than
    // one digit, is refused. "0.5" and "-0" pass; ".5" and "007" do not.
    if (whole == 0 || (whole > 1 && AText[digits] == '0'))
        return false;
    if (i < AText.size()) {
        if (AText[i] != '.')
            return false;
        const std::size_t fraction = ++i;
        while (i < AText.size() && AText[i] >= '0' && AText[i] <= '9')
            ++i;
        // The point must be followed by at least one digit and then nothing else, so "1." and
        // "1.5x" are refused.
        if (i == fraction || i != AText.size())
            return false;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    // Any error or partial read from from_chars also returns false, with ANumber untouched.
    if (error != std::errc() || end != AText.data() + AText.size())
        return false;
    ANumber = value;
    return true;
}

namespace {

QString NewConnectionName() {
    // The counter is static and atomic, so names differ across calls and threads. A repeated name
    // would make Qt replace an existing connection.
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("varnel-rpro-%1").arg(++counter);
}

std::shared_ptr<TConnectionCore> Connect(const TConnectionParams &AParams,
                                         std::unique_ptr<TVarnelBackend> ABackend) {
    // This is checked before any connection is added, so the failure leaves no Qt connection
    // behind.
    if (!QCoreApplication::instance())
        throw EDatabaseError("The database drivers need a QCoreApplication; none exists");
    const QString name = NewConnectionName();
    QSqlDatabase db = ABackend->Connect(name, AParams);
    // The core takes the backend so that CloneConnectionCore can later copy it.
    return std::make_shared<TConnectionCore>(std::move(db), name, AParams, std::move(ABackend));
}

// Rows through Qt's driver.
class TQtRows : public TVarnelRows {
public:
    explicit TQtRows(QSqlQuery AQuery) : FQuery(std::move(AQuery)) {}

    std::vector<std::string> ColumnNames() const override { return QueryColumnNames(FQuery); }

    bool Next() override {
        if (FQuery.next())
            return true;
        // next() returns false both at the end of the rows and on failure; the query's last error
        // tells the two apart.
        if (FQuery.lastError().isValid())
            RaiseSqlError("Reading rows", FQuery.lastError());
        return false;
    }

    QVariant Value(int AIndex) const override { return FQuery.value(AIndex); }

private:
    QSqlQuery FQuery;
};

} // namespace

std::unique_ptr<TVarnelRows> TVarnelBackend::Execute(const QSqlDatabase &ADb,
                                                     const std::string &ADriverText,
                                                     const TStatementParams &AParams,
                                                     const std::string & /*AName*/) const {
    QSqlQuery query(ADb);
    // Forward-only is set before the statement runs, so the driver need not keep rows that have
    // already been read.
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromStdString(ADriverText)))
        RaiseSqlError("Preparing the statement", query.lastError());
    // Each parameter is bound as ":" plus its name, matching the placeholders in the statement
    // text.
    for (const auto &[name, value] : AParams)
        query.bindValue(QString::fromStdString(":" + name), value);
    if (!query.exec())
        RaiseSqlError("Running the statement", query.lastError());
    return std::make_unique<TQtRows>(std::move(query));
}

std::vector<std::string> QueryColumnNames(const QSqlQuery &AQuery) {
    std::vector<std::string> names;
    const QSqlRecord record = AQuery.record();
    for (int i = 0; i < record.count(); ++i)
        names.push_back(record.fieldName(i).toStdString());
    return names;
}

void RaiseSqlError(const std::string &AContext, const QSqlError &AError,
                   const std::string &ASqlState) {
    std::string text = AError.driverText().toStdString();
    const std::string db = AError.databaseText().toStdString();
    // Driver text "X" and database text "Y" give "X (Y)". An empty driver text gives just "Y", and
    // equal texts appear once.
    if (!db.empty() && db != text)
        text += text.empty() ? db : " (" + db + ")";
    if (text.empty())
        text = "unknown error";
    throw EDatabaseError(AContext + ": " + text, ASqlState);
}

bool IsNoSuchColumn(const EDatabaseError &AError) {
    const std::string &state = AError.SqlState();
    // SQLSTATE codes are checked first; the message texts cover drivers that supply no state.
    if (state == "42S22" || state == "42703")
        return true;
    const std::string text = AError.what();
    return text.find("ORA-00904") != std::string::npos ||
           text.find("no such column") != std::string::npos;
}

TConnectionCore::~TConnectionCore() {
    Db.close();
    // The Qt handle is dropped before removeDatabase, so no copy held here keeps the connection in
    // use while it is removed.
    Db = QSqlDatabase();
    QSqlDatabase::removeDatabase(Name);
}

std::shared_ptr<TConnectionCore> OpenConnectionCore(const TConnectionParams &AParams) {
    return Connect(AParams, BackendForProvider(AParams.Provider));
}

std::shared_ptr<TConnectionCore> CloneConnectionCore(const TConnectionCore &ACore) {
    // The backend is cloned because each core owns its own backend.
    return Connect(ACore.Params, ACore.Backend->Clone());
}

std::shared_ptr<TConnectionCore> OpenConnectionCore(const TConnectionParams &AParams,
                                                    std::unique_ptr<TVarnelBackend> ABackend) {
    return Connect(AParams, std::move(ABackend));
}
