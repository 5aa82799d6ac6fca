// The exception class of every failure of the Retail Pro database access:
// provider registration, connection, statement preparation, execution and
// field access.
#pragma once

#include "uHVExceptions.h"

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
    // With the five-character SQLSTATE that the driver reported (empty when
    // it reported none).
    EDatabaseError(const std::string &AMessage, std::string ASqlState)
        : Exception(AMessage), FSqlState(std::move(ASqlState)) {}
    const std::string &SqlState() const { return FSqlState; }

private:
    std::string FSqlState;
};

// Whether the database answered that a column does not exist: Oracle's
// ORA-00904, the SQLSTATE 42S22 (ODBC) or 42703 (PostgreSQL), or SQLite's
// "no such column". A failure that says anything else (a lost connection,
// a time-out, a missing table) is not that answer.
bool IsNoSuchColumn(const EDatabaseError &AError);
