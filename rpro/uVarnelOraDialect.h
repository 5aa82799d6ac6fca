// The Oracle-dialect adapter of the embedded SQLite backend: rewrites the
// Oracle constructs that the Retail Pro statements use into plain SQLite
// SQL, so that the statements run unchanged in our code and in the log
// while SQLite (and the sqlite3 program) runs the rewritten text.
//
//   nvl(a, b)     -> ifnull(a, b)
//   BitAnd(a, b)  -> ((a) & (b))
//   to_char(a)    -> cast(a as text)         (numbers and text; no format)
//   trunc(d)      -> datetime(d, 'start of day')   (dates only)
//   sysdate       -> the local time of ANow as 'yyyy-mm-dd hh:nn:ss', one
//                    value for the whole statement as in Oracle
//   rownum        -> "where rownum = 1", "rownum <= n" or "rownum < n" in
//                    the outermost query's where clause, joined by "and",
//                    become a limit on that query
//
// Names compare without regard to case; text in quotes, comments,
// parameters (":name") and qualified names ("t.nvl") are left alone. Dates
// live in the database as 'yyyy-mm-dd hh:nn:ss' text, which compares in
// date order. Anything the adapter cannot rewrite faithfully (a wrong
// number of arguments, to_char with a format, rownum in a subquery, next
// to "or", or with order by, group by or union) raises EDatabaseError
// instead of running with another meaning.
//
// Pure function; any thread.
#pragma once

#include "uHVDateTime.h"
#include "uVarnelDBError.h"

#include <string>
#include <string_view>

std::string TranslateOracleToSQLite(std::string_view ASQL, TDateTime ANow);
