// The Oracle-dialect adapter: what the rewritten expressions compute on
// SQLite, and the constructs it refuses.
#include "RProTestSupport.h"
#include "uVarnelDemoDb.h"
#include "uVarnelOraDialect.h"
#include "uVarnelRPro9ConnectorSQLs.h"

namespace {

// Each test gets a fresh SQLite file holding table t, with exactly one row (n null, m 7, s with an
// embedded quote, d late in the evening), and table r, whose keys 3, 1, 2 are inserted out of
// order. The connection reaches that file only through the provider registered as "Dialect".
class DialectTest : public RProFixture {
protected:
    void SetUp() override {
        RProFixture::SetUp();
        const std::string db = FDir.File("d.db");
        // The doubled quote stores the text a'b, so the quoted-text cases also cover a literal
        // with a quote inside. The time 23:59:59 shows that trunc drops the whole time part:
        // trunc(d) must give 2024-03-05 00:00:00.
        SqliteExec(db, "create table t (n integer, m integer, s text, d date);"
                       "insert into t values (null, 7, 'a''b', '2024-03-05 23:59:59');"
                       "create table r (k integer); insert into r values (3), (1), (2);");
        RegisterProvider("Dialect", {{"Backend", "SQLite"}, {"Database", db}});
        FConn.SetConnectionString("Provider=Dialect;");
        FConn.Open();
    }
    // Wraps expr as "select <expr> as v<from>", opens it and returns only the first row's v as
    // text. It gives "<no row>" for an empty result and "<null>" for SQL null, so neither can be
    // mistaken for an empty string.
    std::string Eval(const std::string &expr, const std::string &from = " from t") {
        TVarnelDataset q(FConn);
        q.SetSQL("select " + expr + " as v" + from);
        q.Open();
        if (q.Eof())
            return "<no row>";
        const QVariant v = q.FieldByName("v");
        return v.isNull() ? "<null>" : v.toString().toStdString();
    }
    TVarnelConnection FConn;
};

// Traced on t's single row: nvl(n, 5) gives 5 because n is null. bitand(1, 6) is binary 001 & 110
// = 0, and BitAnd(1, m) + 1 is (1 & 7) + 1 = 2. A sum over no rows (no k > 9) is null, so nvl
// turns it into 0. 7 * 100000000000 must come back as the plain digits 700000000000. A time one
// second before midnight of the previous day compares below trunc(sysdate), giving 0.
TEST_F(DialectTest, OracleFunctionsComputeWhatOracleComputes) {
    // The fixture's clock stands at 2024-03-05 14:07:09.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nvl(n, 5)", "5"},
        {"NVL(m, 5)", "7"},
        {"Nvl(nvl(n, null), m)", "7"},
        {"nvl((select sum(k) from r where k > 9), 0)", "0"},
        {"BitAnd(1, 3)", "1"},
        {"bitand(1, 6)", "0"},
        {"BitAnd(1, m) + 1", "2"},
        {"to_char(m * 100000000000)", "700000000000"},
        {"sysdate", "2024-03-05 14:07:09"},
        {"trunc(sysdate)", "2024-03-05 00:00:00"},
        {"trunc(d)", "2024-03-05 00:00:00"},
        {"nvl(null, sysdate) >= trunc(sysdate)", "1"},
        {"'2024-03-04 23:59:59' >= trunc(sysdate)", "0"},
        {"'nvl(x, sysdate)'", "nvl(x, sysdate)"},    // text in quotes is left alone
        {"s || ' -- trunc(sysdate)'", "a'b -- trunc(sysdate)"},
    };
    for (const auto &[expr, expected] : cases) {
        // Names the failing expression in the report, since all cases share one test.
        SCOPED_TRACE(expr);
        EXPECT_EQ(Eval(expr), expected);
    }
}

// r has three rows. Under k > 1 the keys 3 and 2 remain, so rownum <= 2 keeps both. rownum = 2 and
// rownum < 1 must give no rows, while rownum = 1 gives exactly one.
TEST_F(DialectTest, RownumLimitsTheOuterQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" from r where rownum=1", "1 row"},
        {" from r where k > 1 and rownum <= 2", "2 rows"},
        {" from r where rownum < 3", "2 rows"},
        {" from r where rownum = 2", "0 rows"},
        {" from r where rownum < 1", "0 rows"},
    };
    for (const auto &[from, expected] : cases) {
        SCOPED_TRACE(from);
        TVarnelDataset q(FConn);
        q.SetSQL("select k" + from);
        q.Open();
        int n = 0;
        for (; !q.Eof(); q.Next())
            ++n;
        // Turns the count into the same words as the expected column, so a mismatch prints
        // readably.
        EXPECT_EQ(std::to_string(n) + (n == 1 ? " row" : " rows"), expected);
    }
}

// Translation alone must throw EDatabaseError, without any connection. The cases are nvl with one
// argument, to_char with a format, trunc with a precision, rownum combined with order by, with or,
// inside a subquery, as a selected column or with >, and an unterminated quote.
TEST(Dialect, RefusesWhatItCannotTranslateFaithfully) {
    for (const char *sql : {
             "select nvl(a) from t",
             "select to_char(d, 'yyyy') from t",
             "select trunc(a, 2) from t",
             "select k from r where rownum = 1 order by k",
             "select k from r where k = 1 or rownum = 1",
             "select k from (select k from r where rownum = 1)",
             "select rownum from r",
             "select k from r where rownum > 1",
             "select 'open quote from t",
         }) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(TranslateOracleToSQLite(sql, 0), EDatabaseError);
    }
}

TEST(Dialect, LeavesParametersAndQualifiedNamesAlone) {
    // Names after a dot are qualified columns and names after a colon are parameters, so the text
    // must come back unchanged.
    EXPECT_EQ(TranslateOracleToSQLite("select t.nvl, x.sysdate from t where a = :sysdate", 0),
              "select t.nvl, x.sysdate from t where a = :sysdate");
}

// The expectations show the rule for an ordered read of invn_sbs at the level that holds the ORDER
// BY. "not indexed" goes after the table or its alias, and its rowid, qualified by that alias or
// name, becomes the last sort key. Every other shape is left as it was; rownum=1 alone becomes
// "where 1 limit 1".
TEST(StoredOrderPlan, AnOrderedReadOfTheItemsScansTheTableAndSortsByRowIdLast) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // the inventory statements' shape: the ordered subquery is rewritten
        {"select a from (select x.a from inventory inv join invn_sbs invsbs on invsbs.k=inv.k"
         " where invsbs.s = :s order by invsbs.v asc, invsbs.l asc )",
         "select a from (select x.a from inventory inv join invn_sbs invsbs not indexed on"
         " invsbs.k=inv.k where invsbs.s = :s order by invsbs.v asc, invsbs.l asc, invsbs.rowid )"},
        {"SELECT a FROM Invn_Sbs AS i ORDER BY a LIMIT 5",
         "SELECT a FROM Invn_Sbs AS i not indexed ORDER BY a, i.rowid LIMIT 5"},
        {"select a from t, invn_sbs where t.k = invn_sbs.k order by a desc",
         "select a from t, invn_sbs not indexed where t.k = invn_sbs.k order by a desc,"
         " invn_sbs.rowid"},
        // correlated subqueries keep their own level
        {"select (select max(b) from invn_sbs s where s.k = o.k) from o order by 1",
         "select (select max(b) from invn_sbs s where s.k = o.k) from o order by 1"},
        // no order: a lookup keeps its index
        {"select local_upc from invn_sbs where rownum=1", "select local_upc from invn_sbs where 1 limit 1"},
        {"select a from invn_sbs i where i.k = :k", "select a from invn_sbs i where i.k = :k"},
        // an order the row id could not join, or an index choice of its own
        {"select v, count(*) from invn_sbs group by v order by v",
         "select v, count(*) from invn_sbs group by v order by v"},
        {"select distinct v from invn_sbs order by v", "select distinct v from invn_sbs order by v"},
        {"select v from invn_sbs union all select v from t order by 1",
         "select v from invn_sbs union all select v from t order by 1"},
        {"select v from invn_sbs indexed by x order by v",
         "select v from invn_sbs indexed by x order by v"},
        // not a table of the FROM list
        {"select a, invn_sbs from t order by a", "select a, invn_sbs from t order by a"},
        {"select 'from invn_sbs i' from t order by 1", "select 'from invn_sbs i' from t order by 1"},
        {"select a from s.invn_sbs order by a", "select a from s.invn_sbs order by a"},
    };
    for (const auto &[sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(SQLiteStatementText(sql, 0), expected);
    }
}

// The PostgreSQL text of the Oracle constructs (the statements themselves
// run on a real server in test_uVarnelPostgres).
TEST(PostgreSQLText, RewritesTheOracleConstructsAndOrdersAsSQLite) {
    // The expected texts apply an explicit nulls clause only to keys that lack one. Ascending keys
    // get nulls first and descending keys get nulls last. The ordered invn_sbs read gets item_sid
    // appended as its last key. Unnamed derived tables are numbered derived_1, while named ones
    // keep their names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select nvl(a, 0), BitAnd(1, s.Status), to_char(k) from t",
         "select coalesce(a, 0), ((1) & ( s.Status)), cast(k as text) from t"},
        {"select a from t where nvl(d, sysdate) >= trunc(sysdate)",
         "select a from t where coalesce(d, localtimestamp(0)) >= date_trunc('day', localtimestamp(0))"},
        {"select local_upc from invn_sbs where rownum=1",
         "select local_upc from invn_sbs where true limit 1"},
        // derived tables get the alias PostgreSQL requires; named ones keep theirs
        {"select a from( select a from t ) where a > 1",
         "select a from( select a from t ) as derived_1 where a > 1"},
        {"select (select nvl(sum(c), 0) from (select c from u union all select c from v)) x from t",
         "select (select coalesce(sum(c), 0) from (select c from u union all select c from v) as"
         " derived_1) x from t"},
        {"select a from (select a from t) q join (select b from u) on 1=1",
         "select a from (select a from t) q join (select b from u) as derived_1 on 1=1"},
        // nulls where SQLite puts them; the items' order ends with item_sid
        {"select a from t order by a, b desc, c asc nulls last",
         "select a from t order by a nulls first, b desc nulls last, c asc nulls last"},
        {"select a from (select x.a from invn_sbs invsbs where invsbs.s = :s order by invsbs.v asc )",
         "select a from (select x.a from invn_sbs invsbs where invsbs.s = :s order by invsbs.v asc"
         " nulls first, invsbs.item_sid nulls first ) as derived_1"},
        {"select a from t order by a limit 5", "select a from t order by a nulls first limit 5"},
        // quoted text and parameters are left alone
        {"select 'order by nvl(x)', :sysdate from t", "select 'order by nvl(x)', :sysdate from t"},
    };
    for (const auto &[sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(PostgreSQLStatementText(sql), expected);
    }
    // rownum inside a derived table has no rewrite here and must be refused.
    EXPECT_THROW(PostgreSQLStatementText("select a from (select a from t where rownum < 3)"),
                 EDatabaseError);
}

// Every row, each column as text, of AText on ADb with the inventory
// statements' parameters.
std::vector<std::string> Rows(sqlite3 *ADb, const std::string &AText, int ASbs, int AStore) {
    // Binds ASbs to all three :sbs_no parameters and AStore to :store_no. Each row becomes its
    // column texts, each followed by "|", with "<null>" standing for null.
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(ADb, AText.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(ADb));
    // A name the statement lacks yields index 0, and that bind fails with its result ignored. This
    // lets the same helper run statements with fewer parameters, such as the "explain query plan"
    // text.
    for (const char *name : {":sbs_no1", ":sbs_no2", ":sbs_no3"})
        sqlite3_bind_int(st, sqlite3_bind_parameter_index(st, name), ASbs);
    sqlite3_bind_int(st, sqlite3_bind_parameter_index(st, ":store_no"), AStore);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const auto *text = sqlite3_column_text(st, c);
            row += (text ? reinterpret_cast<const char *>(text) : "<null>") + std::string("|");
        }
        rows.push_back(row);
    }
    // finalize reports the error of the last step, so a step that failed mid-way throws instead of
    // passing as a shorter result.
    const int rc = sqlite3_finalize(st);
    if (rc != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(ADb));
    return rows;
}

// Two databases are built: with local UPCs for forms A and B, without for form C.
TEST(StoredOrderPlan, TheInventoryFormsGiveTheRowsOfTheIndexWalkInItsOrder) {
    // Demo databases with two subsidiaries: most local UPCs are empty, so
    // many rows share their sort values and only the row id orders them.
    TempDir dir;
    // One fixed time goes to both translations, so any time-dependent text is the same in each.
    const TDateTime now = EncodeDateTime(2026, 12, 13, 10, 0, 0);
    for (const bool localUPC : {true, false}) {
        TDemoOptions o;
        o.Items = 4000;
        o.Stores = 2;
        o.LocalUPC = localUPC;
        const std::string file = dir.File(localUPC ? "local.db" : "plain.db");
        GenerateDemoDatabase(file, o);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // Caps the auxiliary threads SQLite may use for sorting at one.
        ASSERT_EQ(sqlite3_exec(db, "pragma threads=1", nullptr, nullptr, nullptr), SQLITE_OK);
        for (const char *form : localUPC ? std::vector{SQLInventoryFormA, SQLInventoryFormB}
                                         : std::vector{SQLInventoryFormC}) {
            const std::string plain = TranslateOracleToSQLite(form, now);
            const std::string planned = SQLiteStatementText(form, now);
            // If the planned text equalled the plain one, the row comparison below would compare a
            // statement with itself and prove nothing.
            ASSERT_NE(planned, plain);
            std::string plan;
            for (const std::string &step : Rows(db, "explain query plan " + planned, 1, 1))
                plan += step + "\n";
            // "SCAN invsbs" means the table under that alias is read by a full scan, not through
            // an index.
            EXPECT_NE(plan.find("SCAN invsbs"), std::string::npos)
                << "the items are read in stored order:\n" << plan;
            // Two pairs are checked, (1, 1) and (2, 2), each expecting over 1000 rows so that many
            // ties are compared.
            for (const auto &[sbs, store] : {std::pair{1, 1}, {2, 2}}) {
                SCOPED_TRACE(std::string(form).substr(0, 40) + " " + std::to_string(sbs));
                const auto expected = Rows(db, plain, sbs, store);
                EXPECT_GT(expected.size(), 1000u);
                // Vector equality checks both the rows and their order.
                EXPECT_EQ(Rows(db, planned, sbs, store), expected);
            }
        }
        sqlite3_close(db);
    }
}

} // namespace
