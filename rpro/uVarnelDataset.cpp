/*
 * Runs a dataset's SQL statement on a connection's backend, reads its rows one at a time, and
 * counts them. SetSQL collects the ":name" parameters and SetParam gives them values. Open and
 * OpenOnOwnConnection take the connection's core under its state lock and hand it to Run, which
 * executes the statement, maps lower-cased column names to indexes and fetches the first row.
 * RecordCount takes a count started alongside on a thread of its own, or runs one when asked;
 * Close waits for that thread before it drops the rows and the core.
 */
#include "uVarnelDataset.h"

#include "uHVGeneral.h"
#include "uVarnelBackend.h"

#include <QSqlDriver>
#include <QThread>

#include <cctype>
#include <mutex>

namespace {

std::mutex GObserverLock;
TStatementObserver GStatementObserver;

// Copies the observer under the lock and calls the copy outside it, so a slow observer never holds
// the lock and one replaced during a call stays alive until that call ends.
void ObserveStatement(const std::string &ASQL) {
    TStatementObserver observer;
    {
        std::lock_guard lock(GObserverLock);
        observer = GStatementObserver;
    }
    if (observer)
        observer(ASQL);
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ":name" outside quotes and comments, in order of first appearance.
std::vector<std::string> ScanParamNames(std::string_view s) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Quoted text is skipped whole, and an unclosed quote ends the scan, so ":x" inside 'a:x'
        // is no parameter.
        if (c == '\'' || c == '"') {
            const auto end = s.find(c, i + 1);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (c == '-' && s.substr(i, 2) == "--") {
            const auto end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (c == '/' && s.substr(i, 2) == "/*") {
            const auto end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == ':' && i + 1 < s.size() &&
                   (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '_') &&
                   (i == 0 || (s[i - 1] != ':' && !IsNameChar(s[i - 1])))) {
            // A ":" after another ":" or a name character starts no name: in "a::int" and "t.a:b"
            // nothing is collected, while "= :Id" yields Id.
            std::size_t j = i + 1;
            while (j < s.size() && IsNameChar(s[j]))
                ++j;
            std::string name(s.substr(i + 1, j - i - 1));
            // Names are kept once each, spelled as first seen; ":Id" and ":id" stay two entries
            // because the comparison here is exact.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
            i = j;
        } else {
            ++i;
        }
    }
    return names;
}

// The first column of AText's first row on ACore: the count of
// RecordCount.
int CountRows(const TConnectionCore &ACore, const std::string &AText,
              const TStatementParams &AParams, const std::string &AName) {
    // Only database errors are caught, and they are rethrown with the prefix so the message says
    // the count failed, not the statement.
    try {
        // Only the parameters the count still has (its text may leave
        // some out).
        TStatementParams params;
        // Values whose names no longer appear in the count's text are dropped before the count is
        // run.
        for (const std::string &name : ScanParamNames(AText))
            if (const auto it = AParams.find(name); it != AParams.end())
                params.insert(*it);
        const auto rows = ACore.Backend->Execute(ACore.Db, AText, params, "the count of " + AName);
        // A count that gives no row at all is an error rather than zero.
        if (!rows->Next())
            throw EDatabaseError("no row");
        return rows->Value(0).toInt();
    } catch (const EDatabaseError &e) {
        throw EDatabaseError(std::string("Counting the records: ") + e.what());
    }
}

// The statement that counts the rows of ASQL (run as ADriverText) on
// ABackend: the joins and filters alone where the statement's shape allows
// (JoinsCountingText), else the statement without its sorting.
std::string CountStatement(const TVarnelBackend &ABackend, const std::string &ASQL,
                           const std::string &ADriverText) {
    // For "select * from (select a from t join u on … order by a) q" JoinsCountingText gives
    // "select count(*) from t join u on …", which is then put in driver form; an empty answer
    // falls back to wrapping the driver text.
    const std::string joins = JoinsCountingText(ASQL);
    return joins.empty() ? CountingText(ADriverText) : ABackend.DriverText(joins);
}

} // namespace

// The dataset keeps the connection's shared state, not the connection itself, and reads its core
// afresh on every open.
TVarnelDataset::TVarnelDataset(TVarnelConnection &AConnection) : FState(AConnection.State()) {}

TVarnelDataset::~TVarnelDataset() { Close(); }

// Changing the text closes any open result and forgets all values, so every parameter must be set
// again.
void TVarnelDataset::SetSQL(std::string_view AText) {
    Close();
    FSQL = std::string(AText);
    FParamNames = ScanParamNames(FSQL);
    FParams.clear();
}

void TVarnelDataset::SetParam(std::string_view AName, int AValue) {
    // Oracle compares bind names without regard to case; SQLite does not,
    // so every spelling in the text gets the value.
    bool found = false;
    for (const std::string &name : FParamNames)
        if (SameText(name, AName)) {
            FParams[name] = AValue;
            found = true;
        }
    // A name matching no spelling in the text fails at once; values set earlier stay until the
    // next SetSQL.
    if (!found)
        throw EDatabaseError("Parameter \"" + std::string(AName) + "\" not found in the statement");
}

// A null core means the connection is closed; the core is copied under the lock and used outside
// it.
void TVarnelDataset::Open() {
    std::shared_ptr<TConnectionCore> core;
    {
        std::lock_guard lock(FState->Lock);
        core = FState->Core;
    }
    if (!core)
        throw EDatabaseError("Cannot open a dataset on a closed connection");
    Run(core);
}

// Runs on a fresh copy of the connection's core, so this dataset's rows do not share the driver
// with other datasets on the connection.
void TVarnelDataset::OpenOnOwnConnection() {
    std::shared_ptr<TConnectionCore> home;
    {
        std::lock_guard lock(FState->Lock);
        home = FState->Core;
    }
    if (!home)
        throw EDatabaseError("Cannot open a dataset on a closed connection");
    // The thread is read before Run, since Run requires the clone's driver to belong to the
    // calling thread; only afterwards is the driver moved, when the connection's thread differs.
    QThread *homeThread = home->Db.driver()->thread();
    Run(CloneConnectionCore(*home));
    // The rows are read on the connection's thread; Qt wants the driver
    // to live there from now on.
    if (homeThread != QThread::currentThread())
        FCore->Db.driver()->moveToThread(homeThread);
}

void SetStatementObserver(TStatementObserver AObserver) {
    std::lock_guard lock(GObserverLock);
    GStatementObserver = std::move(AObserver);
}

// Order matters: checks first, then the count is started, then the statement is run, and the
// dataset's fields change only once the run has succeeded.
void TVarnelDataset::Run(const std::shared_ptr<TConnectionCore> &ACore) {
    Close();
    // Qt drivers are used only on the thread they belong to; opening from elsewhere fails here,
    // before anything is sent.
    if (ACore->Db.driver()->thread() != QThread::currentThread())
        throw EDatabaseError("The connection belongs to another thread; open the dataset on its own "
                             "connection instead");
    // Every scanned name needs a value; extra values never arise, since SetParam accepts only
    // names from the text.
    for (const std::string &name : FParamNames)
        if (!FParams.count(name))
            throw EDatabaseError("Parameter \"" + name + "\" has no value");

    ObserveStatement(FSQL);
    std::string driverText = ACore->Backend->DriverText(FSQL);
    // Counting alongside needs both the dataset's wish and the backend's support; the lambda
    // captures copies only, so nothing it uses belongs to this dataset.
    if (FCountAlongside && ACore->Backend->CountsAlongside())
        // The counting thread gets copies of all it needs; its connection
        // is made and closed on that thread.
        FCounting = std::async(std::launch::async,
                               [params = ACore->Params, backend = ACore->Backend->Clone(),
                                text = CountStatement(*ACore->Backend, FSQL, driverText),
                                values = FParams,
                                name = FName]() mutable -> std::optional<int> {
                                   std::shared_ptr<TConnectionCore> core;
                                   try {
                                       // A connection that cannot be made yields no count, and
                                       // RecordCount then counts on the dataset's own connection;
                                       // errors from CountRows itself reach RecordCount through
                                       // get().
                                       core = OpenConnectionCore(params, std::move(backend));
                                   } catch (const EDatabaseError &) {
                                       return std::nullopt;
                                   }
                                   return CountRows(*core, text, values, name);
                               });
    std::unique_ptr<TVarnelRows> rows;
    try {
        // On failure Close waits for the count just started, so that thread never outlives a
        // failed open.
        rows = ACore->Backend->Execute(ACore->Db, driverText, FParams, FName);
    } catch (...) {
        Close();
        throw;
    }

    // Keys are lower case, so lookups ignore case; with two columns of the same name, emplace
    // keeps the first index.
    std::map<std::string, int> fields;
    const std::vector<std::string> names = rows->ColumnNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        fields.emplace(LowerCase(names[i]), static_cast<int>(i));

    FCore = ACore;
    FRows = std::move(rows);
    FDriverText = std::move(driverText);
    FFields = std::move(fields);
    FFieldCount = static_cast<int>(names.size());
    FRowsRead = 0;
    FRecordCount.reset();
    FEof = false;
    try {
        // Positions on the first row; an empty result leaves Eof true and the dataset open.
        Fetch();
    } catch (...) {
        Close();
        throw;
    }
}

// Eof is set on an error as well as at the end, so a row that failed to arrive is never read as
// current; the error still propagates.
void TVarnelDataset::Fetch() {
    try {
        if (FRows->Next()) {
            ++FRowsRead;
            return;
        }
    } catch (...) {
        FEof = true;
        throw;
    }
    FEof = true;
}

// Waiting, not abandoning, is required: the count's thread owns its own connection and must finish
// before the dataset goes away.
void TVarnelDataset::Close() noexcept {
    if (FCounting.valid())
        FCounting.wait(); // a count left running would outlive the dataset
    // Dropping the future discards any count or error not yet taken.
    FCounting = {};
    FRows.reset();
    FCore.reset();
    FFields.clear();
    FFieldCount = 0;
    FEof = true;
    FRecordCount.reset();
}

void TVarnelDataset::CheckOpen() const {
    if (!FRows)
        throw EDatabaseError("Dataset is closed");
}

bool TVarnelDataset::Eof() const {
    CheckOpen();
    return FEof;
}

// At the end Next does nothing rather than failing.
void TVarnelDataset::Next() {
    CheckOpen();
    if (!FEof)
        Fetch();
}

// Returns -1 for an unknown name; FieldByName turns that into an error.
int TVarnelDataset::FieldIndex(std::string_view AName) const {
    CheckOpen();
    const auto it = FFields.find(LowerCase(AName));
    return it == FFields.end() ? -1 : it->second;
}

// Field reads need an open dataset, a current row and an index below the column count.
void TVarnelDataset::CheckField(int AIndex) const {
    CheckOpen();
    if (FEof)
        throw EDatabaseError("No current row: the dataset is at its end");
    if (AIndex < 0 || AIndex >= FFieldCount)
        throw EDatabaseError("Field index " + std::to_string(AIndex) + " out of range");
}

QVariant TVarnelDataset::FieldByIndex(int AIndex) const {
    CheckField(AIndex);
    return FRows->Value(AIndex);
}

bool TVarnelDataset::FieldText7Bit(int AIndex, std::string &AText) const {
    CheckField(AIndex);
    return FRows->Text7Bit(AIndex, AText);
}

bool TVarnelDataset::FieldNumber(int AIndex, double &ANumber) const {
    CheckField(AIndex);
    return FRows->Number(AIndex, ANumber);
}

// Lookup ignores case: "ID" finds column "id".
QVariant TVarnelDataset::FieldByName(std::string_view AName) const {
    const int index = FieldIndex(AName);
    if (index < 0)
        throw EDatabaseError("Field \"" + std::string(AName) + "\" not found");
    return FieldByIndex(index);
}

namespace {

// "$" and "#" count as word characters, so "order$x" is never taken for the keyword "order".
bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '#';
}

// Whether ASQL has the keyword AWord (lower case) at APos, as a whole word.
bool WordAt(std::string_view ASQL, std::size_t APos, std::string_view AWord) {
    // In "reorder by" at position 2 the preceding "e" is a word character, so "order" is not
    // matched; the check after the word rejects "orders" likewise.
    if (APos + AWord.size() > ASQL.size() || (APos > 0 && IsWordChar(ASQL[APos - 1])))
        return false;
    for (std::size_t i = 0; i < AWord.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ASQL[APos + i])) != AWord[i])
            return false;
    const std::size_t end = APos + AWord.size();
    return end == ASQL.size() || !IsWordChar(ASQL[end]);
}

// Position after the blanks from APos.
std::size_t SkipBlanks(std::string_view ASQL, std::size_t APos) {
    while (APos < ASQL.size() && std::isspace(static_cast<unsigned char>(ASQL[APos])))
        ++APos;
    return APos;
}

} // namespace

namespace {

// Whether the "(" at AOpen follows the word OVER (a window's definition,
// where the order is part of the meaning).
bool OpensWindow(std::string_view ASQL, std::size_t AOpen) {
    // For "row_number() over (order by x)" the "(" follows OVER, so that ORDER BY defines the
    // window and must stay.
    std::size_t end = AOpen;
    while (end > 0 && std::isspace(static_cast<unsigned char>(ASQL[end - 1])))
        --end;
    return end >= 4 && WordAt(ASQL, end - 4, "over");
}

} // namespace

// Drops each ORDER BY that sorts a query, then wraps the text in a count. Example: "select a from
// t order by a" becomes "select count(*) from (select a from t) counted_rows"; the blanks before
// ORDER are trimmed too.
std::string CountingText(std::string_view ASQL) {
    std::string text;
    text.reserve(ASQL.size());
    // One entry per "(" still open, so the innermost level tells whether an ORDER BY sorts a query
    // or a window.
    std::vector<bool> windows; // per open "(": whether it defines a window
    std::size_t i = 0;
    while (i < ASQL.size()) {
        const char c = ASQL[i];
        if (c == '(')
            windows.push_back(OpensWindow(ASQL, i));
        else if (c == ')' && !windows.empty())
            windows.pop_back();
        if (c == '\'' || c == '"') { // quoted text and names go over unchanged
            const std::size_t close = ASQL.find(c, i + 1);
            const std::size_t end = close == std::string_view::npos ? ASQL.size() : close + 1;
            text.append(ASQL.substr(i, end - i));
            i = end;
            continue;
        }
        // A sort with LIMIT, OFFSET or FETCH at its own level chooses which rows exist, so "select
        // a from t order by a limit 10" is kept whole.
        if (WordAt(ASQL, i, "order") && WordAt(ASQL, SkipBlanks(ASQL, i + 5), "by") &&
            (windows.empty() || !windows.back())) {
            // The clause runs to the ")" that closes its query, or the end.
            std::size_t j = i;
            int depth = 0;
            bool keep = false;
            for (; j < ASQL.size(); ++j) {
                const char d = ASQL[j];
                if (d == '\'' || d == '"') {
                    const std::size_t close = ASQL.find(d, j + 1);
                    j = close == std::string_view::npos ? ASQL.size() - 1 : close;
                } else if (d == '(') {
                    ++depth;
                } else if (d == ')') {
                    // The ")" that closes the subquery ends the clause and is left for the outer
                    // loop, which pops its level and copies it.
                    if (depth == 0)
                        break;
                    --depth;
                } else if (depth == 0 && (WordAt(ASQL, j, "limit") || WordAt(ASQL, j, "offset") ||
                                          WordAt(ASQL, j, "fetch"))) {
                    keep = true;
                }
            }
            if (!keep) {
                while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
                    text.pop_back();
                i = j;
                continue;
            }
        }
        text += c;
        ++i;
    }
    // The derived table is named: PostgreSQL requires it, Oracle and
    // SQLite accept it.
    return "select count(*) from (" + text + ") counted_rows";
}

namespace {

// The position of the keyword AWord (lower case) in ASQL between AFrom and
// ATo outside quotes and parentheses (depth 0 from AFrom), or npos.
// ADepthEnd: when set, receives the position of the first ")" that closes
// the level of AFrom (or ATo).
std::size_t TopLevelWord(std::string_view ASQL, std::size_t AFrom, std::size_t ATo,
                         std::string_view AWord, std::size_t *ACloseAt = nullptr) {
    // Without ACloseAt the search stops at the first match; with it, scanning goes on to the
    // closing ")" so both positions come back from one pass.
    int depth = 0;
    std::size_t found = std::string_view::npos;
    for (std::size_t i = AFrom; i < ATo; ++i) {
        const char c = ASQL[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = ASQL.find(c, i + 1);
            // An unclosed quote ends the search.
            i = close == std::string_view::npos ? ATo : close;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                if (ACloseAt)
                    *ACloseAt = i;
                return found;
            }
            --depth;
        } else if (depth == 0 && found == std::string_view::npos && !AWord.empty() &&
                   WordAt(ASQL, i, AWord)) {
            found = i;
            if (!ACloseAt)
                return found;
        }
    }
    if (ACloseAt)
        *ACloseAt = ATo;
    return found;
}

} // namespace

// Applies only to the shape "select … from (select … from …) name": the count then runs over the
// inner FROM clause up to its ORDER BY, without the outer wrapping or the select lists. Any other
// shape gives an empty answer.
std::string JoinsCountingText(std::string_view ASQL) {
    const std::size_t end = ASQL.size();
    std::size_t start = SkipBlanks(ASQL, 0);
    if (!WordAt(ASQL, start, "select"))
        return {};
    // The outer query: its select list, then "from (" the derived table.
    const std::size_t outerFrom = TopLevelWord(ASQL, start, end, "from");
    if (outerFrom == std::string_view::npos)
        return {};
    const std::size_t open = SkipBlanks(ASQL, outerFrom + 4);
    if (open >= end || ASQL[open] != '(')
        return {};
    // DISTINCT or an aggregate in the outer list would make the outer row count differ from the
    // inner one.
    for (std::string_view word : {"distinct", "unique", "count", "sum", "min", "max", "avg"})
        if (TopLevelWord(ASQL, start + 6, outerFrom, word) != std::string_view::npos)
            return {};
    std::size_t close = end;
    // An empty word matches nothing; this call only finds the ")" closing the derived table.
    TopLevelWord(ASQL, open + 1, end, "", &close);
    if (close >= end)
        return {};
    // Nothing after the derived table but its name.
    std::size_t rest = SkipBlanks(ASQL, close + 1);
    // Only a bare alias may follow the derived table; a WHERE, a join or a sort after it falls
    // back to CountingText.
    while (rest < end && IsWordChar(ASQL[rest]))
        ++rest;
    if (SkipBlanks(ASQL, rest) != end)
        return {};
    const std::size_t inner = SkipBlanks(ASQL, open + 1);
    if (!WordAt(ASQL, inner, "select"))
        return {};
    // Each of these words changes how many rows the inner query gives compared with its joined
    // rows, so counting the joins alone would be wrong.
    for (std::string_view word : {"distinct", "unique", "group", "having", "union", "intersect",
                                  "minus", "except", "connect", "limit", "offset", "fetch"})
        if (TopLevelWord(ASQL, inner, close, word) != std::string_view::npos)
            return {};
    const std::size_t innerFrom = TopLevelWord(ASQL, inner, close, "from");
    if (innerFrom == std::string_view::npos)
        return {};
    // The inner sort is cut off, since sorting does not change the count and some servers reject
    // ORDER BY here.
    std::size_t tail = TopLevelWord(ASQL, innerFrom, close, "order");
    if (tail == std::string_view::npos)
        tail = close;
    std::string_view joins = ASQL.substr(innerFrom, tail - innerFrom);
    while (!joins.empty() && std::isspace(static_cast<unsigned char>(joins.back())))
        joins.remove_suffix(1);
    return "select count(*) " + std::string(joins);
}

// The count is kept once known; taking the background result empties the future, so it is read at
// most once.
int TVarnelDataset::RecordCount() {
    CheckOpen();
    // A background count that could not connect gives nothing here; an error it raised is rethrown
    // by get().
    if (!FRecordCount && FCounting.valid())
        FRecordCount = FCounting.get();
    // Without a usable background count the rows are counted on the dataset's own core with the
    // same values.
    if (!FRecordCount)
        FRecordCount = CountRows(*FCore, CountStatement(*FCore->Backend, FSQL, FDriverText),
                                 FParams, FName);
    return *FRecordCount;
}
