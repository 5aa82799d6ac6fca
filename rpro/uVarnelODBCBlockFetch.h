// Reading an ODBC statement's rows in blocks: its columns bound to arrays
// (SQLBindCol) and many rows fetched per driver call
// (SQL_ATTR_ROW_ARRAY_SIZE), on the statement that Qt's QODBC driver
// prepared and ran. A driver then sends many rows per round trip, and no
// column goes through a QVariant unless asked for one.
//
// The values are those that QODBC gives for the same columns: its type for
// a column (the metatype of QSqlQuery::record()) decides the C type that is
// bound: text as wide characters where Qt's driver reads text so (its
// Unicode feature), else as UTF-8; integers as int, unsigned int, qlonglong
// or qulonglong; decimals and reals as double (Qt's default numerical
// precision). A null is the null QVariant of the column's type. Text longer
// than its bound buffer (the column's declared size, at most
// BlockTextUnits) is read whole for its row with SQLGetData; a driver that
// allows that only outside blocks (SQL_GETDATA_EXTENSIONS without
// SQL_GD_BLOCK, as SQLite's ODBC driver) fetches one row at a time into the
// bound columns when a text may be longer than its buffer. Columns of any
// other type (dates, binary) leave the statement to Qt's reader.
//
// Threads: used on the thread of the statement's connection.
#pragma once

#include <QSqlRecord>
#include <QVariant>

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The largest text buffer bound per row and column, in code units (UTF-16
// units or bytes): longer values are read one by one.
inline constexpr int BlockTextUnits = 256;

class TODBCBlockFetch {
public:
    // What Create found.
    struct TSetup {
        std::unique_ptr<TODBCBlockFetch> Reader;
        // Without Reader: why the driver cannot read bound columns in
        // blocks ("the driver refused a row array of 1000 rows (...)"),
        // empty when only the kinds of columns keep the statement with
        // Qt's reader. With Reader: why it reads one row per fetch, empty
        // when it reads blocks.
        std::string Refusal;
    };
    // Binds AStmt (on ADbc), which Qt ran and has not fetched from, for blocks of
    // ARows rows. ARecord, AWide and ADoubles tell what Qt's driver would
    // make of the columns (its record, its Unicode feature, whether its
    // numerical precision is LowPrecisionDouble). Changes nothing on the
    // statement when it gives no reader.
    static TSetup Create(SQLHDBC ADbc, SQLHSTMT AStmt, const QSqlRecord &ARecord, bool AWide,
                         bool ADoubles, int ARows);
    ~TODBCBlockFetch();
    TODBCBlockFetch(const TODBCBlockFetch &) = delete;
    TODBCBlockFetch &operator=(const TODBCBlockFetch &) = delete;

    // Moves to the next row of the block in hand; false when the block is
    // used up (then Fetch).
    bool NextInBlock();
    enum class TFetch { Row, End, Error };
    // Fetches the next block and moves to its first row. Error leaves the
    // driver's diagnostics on the statement (see ErrorText).
    TFetch Fetch();
    // The driver's messages about the last failed fetch, as Qt joins them.
    std::string ErrorText() const;

    QVariant Value(int AIndex) const;
    bool Text7Bit(int AIndex, std::string &AText) const;
    bool Number(int AIndex, double &ANumber) const;

private:
    enum class TKind { Text, Int, UInt, LongLong, ULongLong, Double };
    struct TColumn {
        TKind Kind = TKind::Text;
        SQLSMALLINT CType = SQL_C_CHAR;
        SQLLEN Width = 0; // bytes per row
        std::vector<unsigned char> Data;
        std::vector<SQLLEN> Indicators;
    };
    TODBCBlockFetch(SQLHSTMT AStmt, bool AWide, int ARows) : FStmt(AStmt), FWide(AWide), FRows(ARows) {}
    bool IsNull(const TColumn &AColumn) const;
    bool Truncated(const TColumn &AColumn) const;
    // The text of column AIndex of the current row as Qt's driver reads it
    // (UTF-16 units, or UTF-8 bytes when not wide).
    QString Text(int AIndex) const;
    // The whole text of a column whose bound buffer was too short, read
    // with SQLGetData at the current row.
    QString LongText(int AIndex) const;

    SQLHSTMT FStmt;
    bool FWide;
    int FRows;
    std::vector<TColumn> FColumns;
    std::vector<SQLUSMALLINT> FStatus;
    SQLULEN FFetched = 0;
    SQLULEN FRow = 0;
    // Long texts of the current row already read (SQLGetData gives a
    // value once): column -> value.
    mutable std::vector<std::pair<int, QString>> FLong;
};
