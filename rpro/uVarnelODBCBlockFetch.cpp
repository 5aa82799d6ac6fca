/*
 * Binds the columns of a statement that Qt's ODBC driver already ran to per-column arrays, and
 * fetches many rows per SQLFetch. It then serves the current row's values in the shape Qt's driver
 * would give them. Create chooses a C type and byte width per column from the Qt record, checks
 * the driver's SQLGetData extensions when a text may outgrow its buffer, sets the row array,
 * status and fetched-count attributes, and binds each column; on any refusal it unbinds and
 * returns no reader. Fetch fills a block, NextInBlock walks it, and Value, Text7Bit and Number
 * read row FRow from each column's Data and Indicators. The destructor unbinds the statement
 * again.
 */
#include "uVarnelODBCBlockFetch.h"

#include "uVarnelBackend.h"
#include "uVarnelDBError.h"

#include <QSqlField>

#include <algorithm>
#include <cstring>

namespace {

// The driver's messages on AHandle, distinct ones joined by a blank (as
// Qt's driver words its errors).
std::string DiagText(SQLSMALLINT AType, SQLHANDLE AHandle) {
    std::string result;
    // Records are numbered from 1; the loop ends when SQLGetDiagRec fails, which includes having
    // no record left. The first call passes no buffer and only learns the message length.
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(AType, AHandle, i, state, &native, nullptr, 0, &length)))
            break;
        // One more character for the NUL that SQLGetDiagRec writes.
        std::string message(static_cast<std::size_t>(length) + 1, '\0');
        if (!SQL_SUCCEEDED(SQLGetDiagRec(AType, AHandle, i, state, &native,
                                         reinterpret_cast<SQLCHAR *>(message.data()),
                                         static_cast<SQLSMALLINT>(message.size()), &length)))
            break;
        // The second call may report another length; clamping to the buffer less its NUL keeps
        // resize within what was received.
        message.resize(std::min<std::size_t>(static_cast<std::size_t>(length), message.size() - 1));
        // A message is skipped only when it equals everything joined so far: "A","A" gives "A",
        // but "A","B","A" gives "A B A".
        if (message != result)
            result += (result.empty() ? "" : " ") + message;
    }
    return result;
}

// Puts back what Create set on a statement it gives no reader for.
void Unbind(SQLHSTMT AStmt) {
    // SQL_UNBIND drops the column bindings; the array size goes back to one row and the driver
    // stops writing through pointers that the reader owned.
    SQLFreeStmt(AStmt, SQL_UNBIND);
    SQLSetStmtAttr(AStmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    SQLSetStmtAttr(AStmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(AStmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
}

// The unit count of a text ending in one NUL, as Qt's driver leaves such
// a NUL out.
template <typename TUnit> qsizetype WithoutTrailingNul(const TUnit *AUnits, qsizetype ACount) {
    // Only one NUL goes: "ab\0" with count 3 gives 2.
    return ACount > 0 && AUnits[ACount - 1] == 0 ? ACount - 1 : ACount;
}

QString TextOf(const unsigned char *AData, qsizetype ABytes, bool AWide) {
    if (AWide) {
        const auto *units = reinterpret_cast<const char16_t *>(AData);
        // The byte count becomes UTF-16 units; an odd last byte is dropped.
        return QString::fromUtf16(units, WithoutTrailingNul(units, ABytes / 2));
    }
    const auto *bytes = reinterpret_cast<const char *>(AData);
    return QString::fromUtf8(bytes, WithoutTrailingNul(bytes, ABytes));
}

// A bound number of a row, from its place in the column's array.
template <typename T> T Read(const unsigned char *AData) {
    // Copies bytes rather than casting, so nothing depends on the alignment of the column's byte
    // vector.
    T value;
    std::memcpy(&value, AData, sizeof value);
    return value;
}

} // namespace

TODBCBlockFetch::TSetup TODBCBlockFetch::Create(SQLHDBC ADbc, SQLHSTMT AStmt,
                                                const QSqlRecord &ARecord, bool AWide,
                                                bool ADoubles, int ARows) {
    // The constructor is private, hence new rather than make_unique.
    std::unique_ptr<TODBCBlockFetch> reader(new TODBCBlockFetch(AStmt, AWide, ARows));
    // Set when any text column might be longer than its bound buffer.
    bool mayOverflow = false;
    for (int i = 0; i < ARecord.count(); ++i) {
        const QSqlField field = ARecord.field(i);
        TColumn column;
        switch (field.metaType().id()) {
        case QMetaType::QString: {
            // Declared characters as code units: two UTF-16 units or four
            // UTF-8 bytes each at most.
            const qint64 declared = field.length() > 0 ? qint64(field.length()) * (AWide ? 2 : 4) : 0;
            // Capped at BlockTextUnits: 200 stays 200, 400 becomes 256; an unknown length uses
            // 256.
            const qint64 units = declared > 0 ? std::min<qint64>(declared, BlockTextUnits) : BlockTextUnits;
            // 400 > 256 may overflow; so may any column without a declared length.
            mayOverflow = mayOverflow || declared <= 0 || declared > BlockTextUnits;
            column.Kind = TKind::Text;
            column.CType = AWide ? SQL_C_WCHAR : SQL_C_CHAR;
            // One unit more for the NUL: 200 wide units take 402 bytes, 256 narrow units 257.
            column.Width = static_cast<SQLLEN>((units + 1) * (AWide ? 2 : 1));
            break;
        }
        case QMetaType::Int:
            // Members in order: Kind, CType, Width, then empty Data and Indicators.
            column = {TKind::Int, SQL_C_SLONG, sizeof(SQLINTEGER), {}, {}};
            break;
        case QMetaType::UInt:
            column = {TKind::UInt, SQL_C_ULONG, sizeof(SQLUINTEGER), {}, {}};
            break;
        case QMetaType::LongLong:
            column = {TKind::LongLong, SQL_C_SBIGINT, sizeof(SQLBIGINT), {}, {}};
            break;
        case QMetaType::ULongLong:
            column = {TKind::ULongLong, SQL_C_UBIGINT, sizeof(SQLUBIGINT), {}, {}};
            break;
        case QMetaType::Double:
            // Only with ADoubles does a bound double match Qt's reading, so otherwise the whole
            // statement stays with Qt.
            if (!ADoubles)
                return {};
            column = {TKind::Double, SQL_C_DOUBLE, sizeof(SQLDOUBLE), {}, {}};
            break;
        // Nothing has been set on the statement yet, so returning an empty TSetup leaves it as Qt
        // ran it.
        default:
            return {}; // dates, times, binary: Qt reads them
        }
        reader->FColumns.push_back(std::move(column));
    }
    std::string note;
    if (mayOverflow) {
        // A text longer than its buffer is read with SQLGetData on its row,
        // which the driver must allow for bound columns, and within a block
        // for more than one row per fetch.
        SQLUINTEGER extensions = 0;
        const SQLRETURN r = SQLGetInfo(ADbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr);
        if (!SQL_SUCCEEDED(r) || (extensions & SQL_GD_BOUND) == 0)
            return {nullptr, "the driver cannot read a long text from a bound column"};
        // The reader is still made, one row per fetch; the note comes back as its Refusal.
        if ((extensions & SQL_GD_BLOCK) == 0 && ARows > 1) {
            ARows = 1;
            reader->FRows = 1;
            note = "the driver cannot read a long text from a row of a block";
        }
    }

    SQLRETURN r = SQLSetStmtAttr(AStmt, SQL_ATTR_ROW_ARRAY_SIZE,
                                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(ARows)), 0);
    // SQL_SUCCESS_WITH_INFO means the driver substituted its own value, so it is read back.
    if (r == SQL_SUCCESS_WITH_INFO) {
        // The driver may take fewer rows than asked (option value changed).
        SQLULEN taken = 0;
        r = SQLGetStmtAttr(AStmt, SQL_ATTR_ROW_ARRAY_SIZE, &taken, 0, nullptr);
        // Only 1 to ARows rows are accepted; zero or more than asked counts as a refusal.
        if (SQL_SUCCEEDED(r) && taken >= 1 && taken <= SQLULEN(ARows))
            reader->FRows = static_cast<int>(taken);
        else
            r = SQL_ERROR;
    }
    if (!SQL_SUCCEEDED(r)) {
        std::string refusal = "the driver refused a row array of " + std::to_string(ARows) + " rows";
        if (const std::string text = DiagText(SQL_HANDLE_STMT, AStmt); !text.empty())
            refusal += " (" + text + ")";
        // Unbind also resets the array size that may have changed.
        Unbind(AStmt);
        return {nullptr, refusal};
    }
    // Buffers follow the rows the driver took, not the rows asked for.
    const auto rows = static_cast<std::size_t>(reader->FRows);
    reader->FStatus.assign(rows, SQL_ROW_NOROW);
    // By column: each column gets its own array of FRows values, Width bytes apart. The driver
    // keeps the addresses of FFetched and FStatus; the reader lives on the heap, so moving the
    // unique_ptr into TSetup keeps them valid.
    bool bound = SQL_SUCCEEDED(SQLSetStmtAttr(AStmt, SQL_ATTR_ROW_BIND_TYPE,
                                              reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) &&
                 SQL_SUCCEEDED(SQLSetStmtAttr(AStmt, SQL_ATTR_ROWS_FETCHED_PTR, &reader->FFetched, 0)) &&
                 SQL_SUCCEEDED(SQLSetStmtAttr(AStmt, SQL_ATTR_ROW_STATUS_PTR, reader->FStatus.data(), 0));
    for (std::size_t i = 0; bound && i < reader->FColumns.size(); ++i) {
        TColumn &column = reader->FColumns[i];
        // Example: 1000 rows of a 402-byte text column take 402000 bytes. These vectors are never
        // resized afterwards, since the driver holds their addresses.
        column.Data.assign(rows * static_cast<std::size_t>(column.Width), 0);
        column.Indicators.assign(rows, 0);
        bound = SQL_SUCCEEDED(SQLBindCol(AStmt, static_cast<SQLUSMALLINT>(i + 1), column.CType,
                                         column.Data.data(), column.Width, column.Indicators.data()));
    }
    // Columns bound before the failing one are released by Unbind.
    if (!bound) {
        std::string refusal = "the driver refused to bind the columns to a row array";
        if (const std::string text = DiagText(SQL_HANDLE_STMT, AStmt); !text.empty())
            refusal += " (" + text + ")";
        Unbind(AStmt);
        return {nullptr, refusal};
    }
    return {std::move(reader), note};
}

// Hands the statement back to Qt without bindings or row array.
TODBCBlockFetch::~TODBCBlockFetch() { Unbind(FStmt); }

bool TODBCBlockFetch::NextInBlock() {
    // With 1000 rows fetched, row 999 is the last; an empty block returns false at once.
    if (FRow + 1 >= FFetched)
        return false;
    ++FRow;
    // Cached long texts belong to the row just left.
    FLong.clear();
    return true;
}

TODBCBlockFetch::TFetch TODBCBlockFetch::Fetch() {
    FLong.clear();
    // Reset before the driver writes the new count through SQL_ATTR_ROWS_FETCHED_PTR.
    FFetched = 0;
    FRow = 0;
    const SQLRETURN r = SQLFetch(FStmt);
    if (r == SQL_NO_DATA)
        return TFetch::End;
    if (!SQL_SUCCEEDED(r))
        return TFetch::Error;
    // A successful fetch of no rows also counts as the end.
    if (FFetched == 0)
        return TFetch::End;
    // A row the driver could not fetch fails the read as Qt's driver fails
    // it on that row.
    for (SQLULEN i = 0; i < FFetched; ++i)
        if (FStatus[i] == SQL_ROW_ERROR)
            return TFetch::Error;
    return TFetch::Row;
}

std::string TODBCBlockFetch::ErrorText() const { return DiagText(SQL_HANDLE_STMT, FStmt); }

bool TODBCBlockFetch::IsNull(const TColumn &AColumn) const {
    return AColumn.Indicators[FRow] == SQL_NULL_DATA;
}

bool TODBCBlockFetch::Truncated(const TColumn &AColumn) const {
    const SQLLEN length = AColumn.Indicators[FRow];
    // The indicator holds the value's length without its NUL; a length of Width or more, or an
    // unknown total, means the value did not fit.
    return length == SQL_NO_TOTAL || length >= AColumn.Width;
}

QString TODBCBlockFetch::Text(int AIndex) const {
    const TColumn &column = FColumns[static_cast<std::size_t>(AIndex)];
    if (Truncated(column))
        return LongText(AIndex);
    // The row's slot starts FRow × Width bytes into the column's array; the indicator gives its
    // byte length.
    return TextOf(column.Data.data() + FRow * static_cast<SQLULEN>(column.Width),
                  column.Indicators[FRow], FWide);
}

QString TODBCBlockFetch::LongText(int AIndex) const {
    // SQLGetData gives a column's data once per row, so a text already read comes from the cache.
    for (const auto &[index, text] : FLong)
        if (index == AIndex)
            return text;
    // One row per fetch: the cursor stands on it.
    if (FRows > 1 && !SQL_SUCCEEDED(SQLSetPos(FStmt, static_cast<SQLSETPOSIROW>(FRow + 1),
                                              SQL_POSITION, SQL_LOCK_NO_CHANGE)))
        throw EDatabaseError("Reading rows: cannot read a long text: " + ErrorText());
    // Pieces of the value until the driver has given it all; each piece
    // but the last fills the buffer up to its closing NUL.
    const SQLSMALLINT cType = FWide ? SQL_C_WCHAR : SQL_C_CHAR;
    const qsizetype unit = FWide ? 2 : 1;
    // Pieces of 64 KiB.
    std::vector<unsigned char> buffer(64 * 1024);
    std::vector<unsigned char> whole;
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN r = SQLGetData(FStmt, static_cast<SQLUSMALLINT>(AIndex + 1), cType,
                                       buffer.data(), static_cast<SQLLEN>(buffer.size()), &length);
        if (r == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(r))
            throw EDatabaseError("Reading rows: cannot read a long text: " + ErrorText());
        // A null gives an empty text.
        if (length == SQL_NULL_DATA)
            break;
        // A full piece ends in a NUL, so it holds one unit less: 65535 bytes narrow, 65534 wide.
        const bool more = length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(buffer.size());
        const std::size_t bytes =
            more ? buffer.size() - static_cast<std::size_t>(unit) : static_cast<std::size_t>(length);
        whole.insert(whole.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
        if (!more)
            break;
    }
    // The pieces carry no NULs, so the whole length counts.
    QString text = TextOf(whole.data(), static_cast<qsizetype>(whole.size()), FWide);
    // Cached until NextInBlock or Fetch moves the row.
    FLong.emplace_back(AIndex, text);
    return text;
}

QVariant TODBCBlockFetch::Value(int AIndex) const {
    const TColumn &column = FColumns[static_cast<std::size_t>(AIndex)];
    const unsigned char *data = column.Data.data() + FRow * static_cast<SQLULEN>(column.Width);
    const bool null = IsNull(column);
    switch (column.Kind) {
    case TKind::Text:
        // Numbers below give a typed null QVariant instead.
        return null ? QVariant() : QVariant(Text(AIndex)); // Qt's driver: no type for a null text
    case TKind::Int:
        return null ? QVariant(QMetaType::fromType<int>()) : QVariant(int(Read<SQLINTEGER>(data)));
    case TKind::UInt:
        return null ? QVariant(QMetaType::fromType<int>()) : QVariant(uint(Read<SQLUINTEGER>(data)));
    case TKind::LongLong:
        return null ? QVariant(QMetaType::fromType<qlonglong>())
                    : QVariant(qlonglong(Read<SQLBIGINT>(data)));
    case TKind::ULongLong:
        return null ? QVariant(QMetaType::fromType<qlonglong>())
                    : QVariant(qulonglong(Read<SQLUBIGINT>(data)));
    case TKind::Double:
        return null ? QVariant(QMetaType::fromType<double>()) : QVariant(double(Read<SQLDOUBLE>(data)));
    }
    return {};
}

bool TODBCBlockFetch::Text7Bit(int AIndex, std::string &AText) const {
    const TColumn &column = FColumns[static_cast<std::size_t>(AIndex)];
    // Long texts would need SQLGetData; false sends the caller to FieldByIndex.
    if (column.Kind != TKind::Text || IsNull(column) || Truncated(column))
        return false;
    const unsigned char *data = column.Data.data() + FRow * static_cast<SQLULEN>(column.Width);
    const auto bytes = static_cast<std::size_t>(column.Indicators[FRow]);
    if (FWide) {
        const auto *units = reinterpret_cast<const char16_t *>(data);
        // Byte length to UTF-16 units, one trailing NUL dropped.
        const auto count = static_cast<std::size_t>(WithoutTrailingNul(units, qsizetype(bytes / 2)));
        if (!std::all_of(units, units + count, [](char16_t c) { return c < 0x80; }))
            return false;
        // Each unit is below 0x80, so it narrows to one char unchanged.
        AText.assign(units, units + count);
        return true;
    }
    const auto *chars = reinterpret_cast<const char *>(data);
    const auto count = static_cast<std::size_t>(WithoutTrailingNul(chars, qsizetype(bytes)));
    // The high bit test works whether char is signed or not.
    if (!std::all_of(chars, chars + count, [](char c) { return (c & 0x80) == 0; }))
        return false;
    AText.assign(chars, count);
    return true;
}

bool TODBCBlockFetch::Number(int AIndex, double &ANumber) const {
    const TColumn &column = FColumns[static_cast<std::size_t>(AIndex)];
    if (IsNull(column))
        return false;
    if (column.Kind == TKind::Text) {
        // A number that the driver gives as text (SQLite's for a computed
        // column) converts as Qt converts the text.
        std::string text;
        // Both must succeed; a non-7-bit or long text gives false.
        return Text7Bit(AIndex, text) && PlainDecimal(text, ANumber);
    }
    const unsigned char *data = column.Data.data() + FRow * static_cast<SQLULEN>(column.Width);
    switch (column.Kind) {
    case TKind::Int:
        ANumber = double(Read<SQLINTEGER>(data));
        break;
    case TKind::UInt:
        ANumber = double(Read<SQLUINTEGER>(data));
        break;
    case TKind::LongLong:
        ANumber = double(Read<SQLBIGINT>(data));
        break;
    case TKind::ULongLong:
        ANumber = double(Read<SQLUBIGINT>(data));
        break;
    // Only Double reaches here, as Text returned above.
    default:
        ANumber = Read<SQLDOUBLE>(data);
        break;
    }
    return true;
}
