// Our stand-in for the ADO query component: one statement with named
// integer parameters, read forward only. No result set is held in memory:
// the dataset holds the current row and asks the database for the next.
//
// Usage: SetSQL, SetParam for every ":name" of the text, Open, then while
// !Eof(): FieldByName(...), Next(). The statement text is kept as given
// (the log shows it); the backend decides what the driver runs.
//
// Threads: a dataset is used by one thread at a time. Open runs on the
// thread of the dataset's connection; OpenOnOwnConnection may run on any
// thread (it opens the statement on a connection of its own, which then
// passes, with the open result, to the connection's thread). Failures
// raise EDatabaseError.
#pragma once

#include "uVarnelConnection.h"

#include <QVariant>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text that counts the rows of ASQL: "select count(*) from (...)
// counted_rows" with
// every ORDER BY that closes a query or subquery left out, as sorting never
// changes how many rows there are. An ORDER BY followed by LIMIT, OFFSET or
// FETCH stays, since there it decides which rows remain.
std::string CountingText(std::string_view ASQL);
// The count of a statement of the inventory statements' shape,
//   select <columns> from ( select <columns> from <joins> where <filters>
//   order by ... ) [name]
// without what cannot change the number of rows: "select count(*) from
// <joins> where <filters>", so that the database neither runs the
// select list's subqueries (per row) nor sorts. Empty for any other shape
// (a derived table that groups, takes distinct rows, joins sets or limits
// its rows; an outer query with more than the derived table): then
// CountingText counts.
std::string JoinsCountingText(std::string_view ASQL);

// Tests: receives the text of every statement a dataset runs, as the code
// wrote it (before a backend adapts it to its driver), on the thread that
// runs it, just before it goes to the driver. An empty function removes
// the observer.
using TStatementObserver = std::function<void(const std::string &ASQL)>;
void SetStatementObserver(TStatementObserver AObserver);

class TVarnelRows;

class TVarnelDataset {
public:
    // The dataset runs on AConnection's connection while that is open; it
    // may outlive the TVarnelConnection object (it then keeps an open
    // result readable, but cannot open again).
    explicit TVarnelDataset(TVarnelConnection &AConnection);
    ~TVarnelDataset();
    TVarnelDataset(const TVarnelDataset &) = delete;
    TVarnelDataset &operator=(const TVarnelDataset &) = delete;

    // Replaces the statement and forgets the parameter values; closes the
    // dataset.
    void SetSQL(std::string_view AText);
    const std::string &SQL() const { return FSQL; }
    // What the statement is, for errors that name the step they ended
    // ("the database did not answer within 30 s while running the inventory
    // statement"); "the statement" unless set.
    void SetName(std::string AName) { FName = std::move(AName); }
    // The parameter names of the text as written, in order of first
    // appearance.
    const std::vector<std::string> &ParamNames() const { return FParamNames; }
    // Binds ":AName" (without the colon; any case) as a 32-bit integer.
    // Raises EDatabaseError when the text has no such parameter.
    void SetParam(std::string_view AName, int AValue);

    // Runs the statement and moves to the first row. Raises when the
    // connection is closed or belongs to another thread, when a parameter
    // has no value, or when the database refuses the statement.
    void Open();
    // Open from any thread on a new connection with the same settings.
    void OpenOnOwnConnection();
    // Nothing when already closed; never throws.
    void Close() noexcept;
    bool Active() const { return FRows != nullptr; }

    // True after the last row (and for an empty result). Raises when
    // closed.
    bool Eof() const;
    // Moves to the next row. A database error while reading raises (it is
    // never taken for the end of the data).
    void Next();
    bool IsEmpty() const { return Eof() && FRowsRead == 0; }

    // Value of the current row's column AName (any case); a null column
    // gives a null QVariant. Raises when closed, at the end, or for an
    // unknown column.
    QVariant FieldByName(std::string_view AName) const;
    // Index of a column for FieldByIndex, -1 when unknown. Raises when
    // closed.
    int FieldIndex(std::string_view AName) const;
    QVariant FieldByIndex(int AIndex) const;
    // Shortcuts for readers of many rows, with FieldByIndex's checks: true
    // and the text when FieldByIndex would give a QString of 7-bit
    // characters only; true and the number when it would give an integer
    // or a real, or a text that PlainDecimal reads (converted as
    // QVariant::toDouble does). False, the output
    // untouched, for anything else (null included): FieldByIndex then
    // tells what the value is.
    bool FieldText7Bit(int AIndex, std::string &AText) const;
    bool FieldNumber(int AIndex, double &ANumber) const;

    // Number of rows of the result. The first call runs the statement once
    // more on the database as "select count(*) from (...)" with the same
    // parameters and keeps the answer, so the rows are still not held in
    // memory. The count runs without the statement's sorting (see
    // CountingText), which is most of what a large result costs.
    int RecordCount();
    // With AValue true, the next Open also starts the count of RecordCount
    // on a connection of its own on another thread, where the backend
    // allows it (TVarnelBackend::CountsAlongside), so that the count runs
    // while the statement prepares its first rows (a sorted result reads
    // all of them first). RecordCount then waits for it; a failed count
    // raises there, and a count whose connection could not be made (a
    // server that allows one session only) is made on the statement's own
    // connection instead. Elsewhere RecordCount counts when first asked.
    void SetCountAlongside(bool AValue) { FCountAlongside = AValue; }

private:
    void Run(const std::shared_ptr<TConnectionCore> &ACore);
    void Fetch();
    void CheckOpen() const;
    // CheckOpen, a current row, and AIndex within the columns.
    void CheckField(int AIndex) const;

    std::shared_ptr<TConnectionState> FState;
    std::string FSQL;
    std::string FName = "the statement";
    std::vector<std::string> FParamNames;
    std::map<std::string, int> FParams; // name as written -> value
    // The connection the open result runs on; declared before FRows so
    // the rows go first.
    std::shared_ptr<TConnectionCore> FCore;
    std::unique_ptr<TVarnelRows> FRows;
    std::string FDriverText;
    std::map<std::string, int> FFields; // lower-case name -> index
    int FFieldCount = 0;
    bool FEof = true;
    long long FRowsRead = 0;
    std::optional<int> FRecordCount;
    bool FCountAlongside = false;
    // The count running alongside, until taken; no value when its
    // connection could not be made.
    std::future<std::optional<int>> FCounting;
};
