// Rows read in blocks of bound columns against real ODBC drivers (Debian's
// SQLite ODBC driver, and psqlODBC to a PostgreSQL 15 server when
// installed): every kind of value read in blocks equals what Qt's driver
// gives one row at a time, and the provider's FetchRows turns the blocks
// off with one INFO line.
#include "PostgresServer.h"
#include "RProTestSupport.h"

#include "uVarnelBackend.h"

#include <unistd.h>

#include <cstring>

namespace {

const char *const SQLiteODBCDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// Both drivers in this program's own odbcinst.ini.
const PsqlOdbcInst OdbcInst("\n" + OdbcDriverStanza("SQLite3", SQLiteODBCDriver));

// Longer than a bound text buffer, and than one piece of the long-text
// reader.
const std::string Long300 = std::string(299, 'x') + "!";
const std::string Long70k = [] {
    std::string s;
    for (int i = 0; s.size() < 70000; ++i)
        s += "ab\xc3\xa9" + std::to_string(i); // "abé<i>"
    return s;
}();

// The rows of the value table: an id, then a short declared text, a text,
// an integer, a big integer and a decimal or real. Each row puts another
// kind of value into the columns; nulls are empty optionals.
struct TRowValues {
    std::optional<std::string> Short, Text;
    std::optional<long long> Int, Big;
    std::optional<std::string> Dec; // as the SQL literal
};
const std::vector<TRowValues> ValueRows = {
    {"abc", "plain 7-bit", 1, 1, "2.5"},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"", "", 0, 0, "0"},
    {"caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80", -7, -9007199254740993LL, "-1234.5678"},
    {"  blank  ", Long300, 2147483647, 9223372036854775807LL, "0.1"},
    {"a,b\"c'd", Long70k, -2147483647, -42, "123456789012.25"},
    {"\x7f\x01tab\t", "line\r\nbreak", 42, 4294967296LL, "1e-5"},
};

std::string Literal(const std::optional<std::string> &AText) {
    if (!AText)
        return "null";
    std::string out = "'";
    for (char c : *AText)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
template <typename T> std::string Literal(const std::optional<T> &AValue) {
    return AValue ? std::to_string(*AValue) : "null";
}

// "insert into v values (...), ...;" for the value table.
std::string InsertValues() {
    std::string sql = "insert into v values ";
    for (std::size_t i = 0; i < ValueRows.size(); ++i) {
        const TRowValues &r = ValueRows[i];
        sql += (i ? ", (" : "(") + std::to_string(i) + ", " + Literal(r.Short) + ", " +
               Literal(r.Text) + ", " + Literal(r.Int) + ", " + Literal(r.Big) + ", " +
               (r.Dec ? *r.Dec : "null") + ")";
    }
    return sql + ";\n";
}

// What a dataset gives for one value, in every way it can be asked.
struct TCell {
    int Type;
    bool Null;
    QVariant Value;
    std::optional<std::string> Text7Bit;
    std::optional<double> Number;
};
bool operator==(const TCell &a, const TCell &b) {
    return a.Type == b.Type && a.Null == b.Null && a.Value == b.Value;
}
void PrintTo(const TCell &c, std::ostream *os) {
    *os << "type " << c.Type << (c.Null ? " null " : " ")
        << c.Value.toString().left(60).toStdString();
}

// Every value of every row of the statement, read on a new connection to
// AProvider.
std::vector<std::vector<TCell>> ReadAll(const std::string &AConnectionString, const std::string &ASQL) {
    TVarnelConnection c;
    c.SetConnectionString(AConnectionString);
    c.Open();
    TVarnelDataset q(c);
    q.SetSQL(ASQL);
    q.Open();
    std::vector<std::vector<TCell>> rows;
    for (; !q.Eof(); q.Next()) {
        rows.emplace_back();
        for (int i = 0; i < 6; ++i) {
            TCell cell;
            std::string text;
            double number = 0;
            if (q.FieldText7Bit(i, text))
                cell.Text7Bit = text;
            if (q.FieldNumber(i, number))
                cell.Number = number;
            cell.Value = q.FieldByIndex(i);
            cell.Type = cell.Value.typeId();
            cell.Null = cell.Value.isNull();
            rows.back().push_back(cell);
        }
    }
    return rows;
}

class ODBCBlockFetchTest : public RProFixture {
protected:
    static void SetUpTestSuite() {
        if (!PostgresServer::Installed() || !PsqlOdbcInst::Installed())
            return;
        Server = new PostgresServer();
        Server->CreateDatabase("vals", "reason", "reason");
        Server->Psql("set role reason;\n"
                     "create table v (id integer, short varchar(10), txt text, i integer,"
                     " big bigint, dec numeric(20, 8));\n" +
                         InsertValues(),
                     "vals");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        RProFixture::SetUp();
        FDb = FDir.File("values.db");
        // SQLite keeps a text longer than its declared size: the driver
        // reports the declared size, and the value overflows its buffer.
        SqliteExec(FDb, "create table v (id integer, short varchar(10), txt text, i integer,"
                        " big bigint, dec real);" +
                            InsertValues());
    }

    // The data sources: name, provider values (without FetchRows) and
    // connection string.
    struct TSource {
        std::string Name;
        std::vector<std::pair<std::string, std::string>> Values;
        std::string ConnectionString;
    };
    std::vector<TSource> Sources() const {
        std::vector<TSource> sources = {
            {"SQLite ODBC",
             {{"Backend", "ODBC"}, {"Driver", "SQLite3"}, {"DataSourceAttribute", "Database"}},
             "Data Source=" + FDb + ";"}};
        if (Server) {
            const std::string server = "Servername=127.0.0.1;Port=" + std::to_string(Server->Port());
            const std::vector<std::pair<std::string, std::string>> pg = {
                {"Backend", "ODBC"},
                {"Driver", PsqlOdbcInst::DriverName},
                {"DataSourceAttribute", "Database"}};
            sources.push_back({"psqlODBC", pg, "Data Source=vals;User Id=reason;Password=reason;"});
            sources.back().Values.emplace_back("Attributes", server);
            sources.push_back({"psqlODBC streaming", pg,
                               "Data Source=vals;User Id=reason;Password=reason;"});
            sources.back().Values.emplace_back("Attributes", server + ";UseDeclareFetch=1;Fetch=2");
        }
        return sources;
    }

    std::vector<std::vector<TCell>> Read(const TSource &ASource, const std::string &AFetchRows) {
        auto values = ASource.Values;
        values.emplace_back("FetchRows", AFetchRows);
        RegisterProvider("Block.Provider", values);
        return ReadAll("Provider=Block.Provider;" + ASource.ConnectionString,
                       "select id, short, txt, i, big, dec from v order by id");
    }

    std::string FDb;
    static PostgresServer *Server;
};
PostgresServer *ODBCBlockFetchTest::Server = nullptr;

TEST_F(ODBCBlockFetchTest, BlocksGiveEveryValueAsQtsDriverGivesIt) {
    if (!Server)
        std::cout << "psqlODBC to PostgreSQL 15 not installed: SQLite's ODBC driver only\n";
    for (const TSource &source : Sources()) {
        SCOPED_TRACE(source.Name);
        const auto expected = Read(source, "0");
        ASSERT_EQ(expected.size(), ValueRows.size());
        // Qt's driver: nothing read around the QVariant.
        for (const auto &row : expected)
            for (const TCell &cell : row)
                EXPECT_TRUE(!cell.Text7Bit && !cell.Number);
        EXPECT_EQ(expected[3][1].Value.toString().toStdString(), "caf\xc3\xa9");
        EXPECT_EQ(expected[5][2].Value.toString().toStdString(), Long70k);
        EXPECT_TRUE(expected[1][2].Null);
        // Blocks smaller than the result (rows cross them) and larger.
        for (const char *fetchRows : {"3", "1000"}) {
            SCOPED_TRACE(std::string("FetchRows ") + fetchRows);
            const auto rows = Read(source, fetchRows);
            ASSERT_EQ(rows.size(), expected.size());
            bool direct = false;
            for (std::size_t r = 0; r < rows.size(); ++r)
                for (std::size_t c = 0; c < rows[r].size(); ++c) {
                    SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
                    const TCell &cell = rows[r][c];
                    EXPECT_EQ(cell, expected[r][c]);
                    // The shortcuts give the QVariant's text and number.
                    if (cell.Text7Bit) {
                        direct = true;
                        EXPECT_EQ(*cell.Text7Bit, expected[r][c].Value.toString().toStdString());
                        EXPECT_EQ(cell.Type, QMetaType::QString);
                    }
                    if (cell.Number) {
                        bool ok = false;
                        EXPECT_EQ(*cell.Number, expected[r][c].Value.toDouble(&ok));
                        EXPECT_TRUE(ok);
                    }
                    if (cell.Null) {
                        EXPECT_TRUE(!cell.Text7Bit && !cell.Number);
                    }
                }
            // The block reader served them, not Qt's.
            EXPECT_TRUE(direct);
        }
    }
}

// A number that a driver gives as text is read without Qt only where Qt
// reads the same double from it; any other text is left to Qt.
TEST(PlainDecimal, GivesWhatQtReadsOrLeavesTheTextToQt) {
    const char *const texts[] = {
        // read
        "0", "-0", "7", "-12", "4250", "0.5", "-0.25", "4250.75", "0.1", "2.675", "9007199254740993",
        "-9223372036854775808", "123456789012345678901234567890", "3.14159265358979323846264338327",
        "0.000000000000000000000000000000000000000000001",
        // left to Qt
        "", "-", ".5", "5.", "+5", " 5", "5 ", "05", "-007", "1e5", "1.5E-3", "0x10", "1,5", "inf",
        "nan", "12abc", "1.2.3", "--1", "\u00d9",
        "0.00000000000000000000000000000000000000000000000000000000000000001"};
    int read = 0;
    for (const char *text : texts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        double number = -99;
        if (PlainDecimal(text, number)) {
            ++read;
            bool ok = false;
            const double qt = QString::fromUtf8(text).toDouble(&ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::memcmp(&number, &qt, sizeof number), 0) << number << " against Qt's " << qt;
        } else {
            EXPECT_EQ(number, -99); // untouched
        }
    }
    EXPECT_EQ(read, 15); // the first group
}

// How a connection reads, told once per connection in an INFO line: one row
// at a time through Qt when FetchRows is 0; SQLite's ODBC driver, which
// cannot read a long text from a row of a block, into the bound columns a
// row per fetch; nothing said where blocks are read.
TEST_F(ODBCBlockFetchTest, HowRowsAreReadIsSaidOncePerConnection) {
    struct Case {
        std::size_t source;
        const char *fetchRows;
        bool direct; // whether 7-bit text comes without a QVariant
        const char *line; // nullptr: none
    };
    const std::vector<Case> cases = {
        {0, "0", false,
         "Reading rows one at a time through Qt's ODBC driver: the provider's FetchRows is 0"},
        {0, "1000", true,
         "Reading rows one at a time into bound columns: the driver cannot read a long text "
         "from a row of a block"},
        {1, "1000", true, nullptr},
    };
    const auto sources = Sources();
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        if (c.source >= sources.size())
            continue; // no PostgreSQL here
        SCOPED_TRACE(sources[c.source].Name + " FetchRows " + c.fetchRows);
        auto values = sources[c.source].Values;
        values.emplace_back("FetchRows", c.fetchRows);
        RegisterProvider("Block.Provider", values);
        TVarnelConnection conn;
        conn.SetConnectionString("Provider=Block.Provider;" + sources[c.source].ConnectionString);
        conn.Open();
        for (int i = 0; i < 2; ++i) {
            TVarnelDataset q(conn);
            q.SetSQL("select short, txt from v where id = 0");
            q.Open();
            std::string text;
            EXPECT_EQ(q.FieldText7Bit(0, text), c.direct);
            EXPECT_EQ(q.FieldByIndex(0).toString().toStdString(), "abc");
        }
        if (c.line)
            expected.push_back(c.line);
    }
    EXPECT_EQ(LoggedMessages("ODBC"), expected);
}

TEST_F(ODBCBlockFetchTest, AFetchRowsOutsideItsRangeFailsTheOpen) {
    for (const char *bad : {"-1", "100001", "many"}) {
        SCOPED_TRACE(bad);
        auto values = Sources().front().Values;
        values.emplace_back("FetchRows", bad);
        RegisterProvider("Block.Provider", values);
        TVarnelConnection c;
        c.SetConnectionString("Provider=Block.Provider;" + Sources().front().ConnectionString);
        try {
            c.Open();
            ADD_FAILURE() << "opened";
        } catch (const EDatabaseError &e) {
            EXPECT_NE(std::string(e.what()).find("FetchRows"), std::string::npos) << e.what();
        }
    }
}

} // namespace

namespace {

// A SQLite data source gets its integer parameters written into the text
// (SQLite's ODBC driver reads the whole result of a statement with
// parameters before the first row): the values land where the parameters
// stand, and not in quoted text that looks like one.
TEST_F(ODBCBlockFetchTest, ASQLiteDataSourceGetsItsIntegersInTheText) {
    auto values = Sources().front().Values;
    values.emplace_back("Dialect", "SQLite");
    RegisterProvider("Block.Provider", values);
    TVarnelConnection c;
    c.SetConnectionString("Provider=Block.Provider;" + Sources().front().ConnectionString);
    c.Open();
    TVarnelDataset q(c);
    q.SetSQL("select short, ':id' as quoted, i from v where id = :id or id = :Other order by id");
    q.SetParam("id", 3);
    q.SetParam("other", 4);
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next())
        rows.push_back(q.FieldByIndex(0).toString().toStdString() + "|" +
                       q.FieldByIndex(1).toString().toStdString() + "|" +
                       q.FieldByIndex(2).toString().toStdString());
    EXPECT_EQ(rows, (std::vector<std::string>{"caf\xc3\xa9|:id|-7", "  blank  |:id|2147483647"}));
    EXPECT_EQ(q.RecordCount(), 2);
}

} // namespace
