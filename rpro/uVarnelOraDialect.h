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

// The text SQLite runs for a Retail Pro statement: the translation above,
// then one plan choice. A query that reads the items of a subsidiary
// (invn_sbs, in a FROM list or a JOIN) in an order of its own (an ORDER BY
// of the same query) reads that table in its stored order ("not indexed")
// and sorts, with the table's row id as the last sort key. Left to itself,
// SQLite walks the index on the sort columns and jumps from every entry to
// its row: one random read per item, which on a database larger than the
// processor's caches costs more than the sort.
// The row id as last key gives rows with equal sort values in the order the
// index walk gave them (an index orders equal entries by row id), whatever
// the sort does with them. Queries with GROUP BY, DISTINCT, HAVING or a
// compound (UNION, INTERSECT, EXCEPT) at that level, and tables already
// given an index choice, are left as they are.
std::string SQLiteStatementText(std::string_view ASQL, TDateTime ANow);

// The same statements for PostgreSQL 15 (psqlODBC):
//
//   nvl(a, b)     -> coalesce(a, b)
//   BitAnd(a, b)  -> ((a) & (b))
//   to_char(a)    -> cast(a as text)
//   trunc(d)      -> date_trunc('day', d)
//   sysdate       -> localtimestamp(0): the server's local time, as
//                    Oracle's sysdate is
//   rownum        -> as for SQLite, a limit on the outermost query (the
//                    condition becomes "true")
//   (select ...)  -> a derived table without an alias gets one
//                    ("as derived_<n>"), which PostgreSQL 15 requires
//
// with the same refusals as the SQLite translation.
std::string TranslateOracleToPostgreSQL(std::string_view ASQL);

// The text PostgreSQL runs for a Retail Pro statement: the translation
// above, ordered as SQLite orders the same statement (SQLiteStatementText),
// so that both give their rows in one order: the query that reads invn_sbs
// in an order of its own ends its ORDER BY with that table's item_sid (in
// the demo and test databases the items' stored order), and every ORDER BY
// key puts its nulls where SQLite puts them (first when ascending, last when
// descending), unless the key says where.
std::string PostgreSQLStatementText(std::string_view ASQL);
