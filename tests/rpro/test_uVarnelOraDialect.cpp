// The Oracle-dialect adapter: what the rewritten expressions compute on
// SQLite, and the constructs it refuses.
#include "RProTestSupport.h"
#include "uVarnelOraDialect.h"

namespace {

class DialectTest : public RProFixture {
protected:
    void SetUp() override {
        RProFixture::SetUp();
        const std::string db = FDir.File("d.db");
        SqliteExec(db, "create table t (n integer, m integer, s text, d date);"
                       "insert into t values (null, 7, 'a''b', '2024-03-05 23:59:59');"
                       "create table r (k integer); insert into r values (3), (1), (2);");
        RegisterProvider("Dialect", {{"Backend", "SQLite"}, {"Database", db}});
        FConn.SetConnectionString("Provider=Dialect;");
        FConn.Open();
    }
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
        SCOPED_TRACE(expr);
        EXPECT_EQ(Eval(expr), expected);
    }
}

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
        EXPECT_EQ(std::to_string(n) + (n == 1 ? " row" : " rows"), expected);
    }
}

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
    EXPECT_EQ(TranslateOracleToSQLite("select t.nvl, x.sysdate from t where a = :sysdate", 0),
              "select t.nvl, x.sysdate from t where a = :sysdate");
}

} // namespace
