// The ODBC backend against a real ODBC driver of this machine: Debian's
// SQLite ODBC driver, registered in odbcinst.ini as "SQLite3".
#include "RProTestSupport.h"

namespace {

class ODBCTest : public RProFixture {
protected:
    void SetUp() override {
        RProFixture::SetUp();
        FDb = FDir.File("odbc.db");
        SqliteExec(FDb, "create table t (id integer, name text, qty real);"
                        "insert into t values (1, 'one', 2.5), (2, null, null), (3, 'a;b', -1);");
        RegisterProvider("Odbc.Provider", {{"Backend", "ODBC"},
                                           {"Driver", "SQLite3"},
                                           {"DataSourceAttribute", "Database"}});
    }
    std::string FDb;
};

TEST_F(ODBCTest, ConnectsBindsAndReadsValuesAndNulls) {
    TVarnelConnection c;
    c.SetConnectionString("Provider=Odbc.Provider;Data Source=" + FDb + ";User Id=reason;Password=x;");
    c.Open();
    TVarnelDataset q(c);
    // Passed as written: no dialect adapter on this backend.
    q.SetSQL("select id, name, qty from t where id >= :lo order by id");
    q.SetParam("lo", 2);
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("id").toInt(), 2);
    EXPECT_TRUE(q.FieldByName("name").isNull());
    EXPECT_TRUE(q.FieldByName("qty").isNull());
    q.Next();
    EXPECT_EQ(q.FieldByName("name").toString().toStdString(), "a;b");
    EXPECT_EQ(q.FieldByName("qty").toDouble(), -1.0);
    q.Next();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(q.RecordCount(), 2);
}

TEST_F(ODBCTest, ABadDataSourceOrDriverFailsToConnect) {
    RegisterProvider("No.Driver", {{"Backend", "ODBC"}, {"Driver", "No Such Driver 9"}});
    const std::vector<std::string> strings = {
        "Provider=Odbc.Provider;Data Source=" + FDir.File("missing/dir/x.db") + ";",
        "Provider=No.Driver;Data Source=x;",
    };
    for (const auto &s : strings) {
        SCOPED_TRACE(s);
        TVarnelConnection c;
        c.SetConnectionString(s);
        try {
            c.Open();
            ADD_FAILURE() << "no exception";
        } catch (const EDatabaseError &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Connecting through ODBC driver \"", 0), 0u)
                << e.what();
        }
        EXPECT_FALSE(c.Connected());
    }
}

} // namespace
