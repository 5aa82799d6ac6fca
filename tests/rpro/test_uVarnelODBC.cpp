// The ODBC backend against a real ODBC driver of this machine: Debian's
// SQLite ODBC driver, registered in this program's own odbcinst.ini as
// "SQLite3" and as "OraOLEDB.Oracle"; and the whole path of a Linux store
// server: tnsnames.ora through TNS_ADMIN and an ODBC driver registered
// under the provider name.
#include "PrivateOdbcInst.h"
#include "RProTestSupport.h"
#include "uHVOraUtils.h"

#include <unistd.h>

namespace {

// Debian's SQLite ODBC driver (libsqliteodbc).
const char *const SQLiteODBCDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// The driver as "SQLite3" and under the provider name, in this program's
// own odbcinst.ini.
const PrivateOdbcInst OdbcInst(OdbcDriverStanza("SQLite3", SQLiteODBCDriver) + "\n" +
                               OdbcDriverStanza(DemoProviderName, SQLiteODBCDriver,
                                                "the provider name"));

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

// The provider's Attributes reach the driver after ours, and its Dialect
// decides whether statements go through the Oracle-dialect adapter.
TEST_F(ODBCTest, AttributesAddToTheConnectionAndTheDialectChoosesTheAdapter) {
    const std::string other = FDir.File("other.db");
    SqliteExec(other, "create table t (id integer, name text);"
                      "insert into t values (2, 'from other.db');");
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> values;
        const char *expected; // nullptr: the statement is refused
    };
    const std::vector<Case> cases = {
        // The data source goes to an attribute SQLite's driver ignores; the
        // database comes from the added attributes.
        {"database from Attributes",
         {{"DataSourceAttribute", "Description"}, {"Attributes", "Database=" + other}},
         "from other.db"},
        // An added attribute does not replace the data source.
        {"data source kept",
         {{"DataSourceAttribute", "Database"}, {"Attributes", "Database=" + other + ";"}},
         "none"},
        {"Oracle dialect: nvl reaches SQLite unchanged", {{"Dialect", "Oracle"}}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written after the defaults, a case's values replace them.
        std::vector<std::pair<std::string, std::string>> values = {
            {"Backend", "ODBC"},
            {"Driver", "SQLite3"},
            {"DataSourceAttribute", "Database"},
            {"Dialect", "SQLite"}};
        values.insert(values.end(), c.values.begin(), c.values.end());
        RegisterProvider("Odbc.Options", values);
        TVarnelConnection conn;
        conn.SetConnectionString("Provider=Odbc.Options;Data Source=" + FDb + ";");
        conn.Open();
        TVarnelDataset q(conn);
        q.SetSQL("select nvl(name, 'none') as n from t where id = :id");
        q.SetParam("id", 2);
        if (!c.expected) {
            EXPECT_THROW(q.Open(), EDatabaseError);
            continue;
        }
        q.Open();
        ASSERT_FALSE(q.Eof());
        EXPECT_EQ(q.FieldByName("n").toString().toStdString(), c.expected);
    }
    RegisterProvider("Odbc.Options", {{"Backend", "ODBC"}, {"Dialect", "Klingon"}});
    TVarnelConnection conn;
    conn.SetConnectionString("Provider=Odbc.Options;Data Source=" + FDb + ";");
    EXPECT_THROW(conn.Open(), EDatabaseError);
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

// The working directory, changed for the life of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &dir) : FOld(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() {
        std::error_code ec;
        std::filesystem::current_path(FOld, ec);
    }

private:
    std::filesystem::path FOld;
};

// No Oracle keys in the registry: the session finds tnsnames.ora through
// TNS_ADMIN, and the provider name of the connection string is an ODBC
// driver of a private odbcinst.ini (as a retailer registers Oracle's
// driver; here SQLite's, see PrivateOdbcInst), reading the demo database.
TEST_F(ODBCTest, SessionThroughTnsAdminAndAnOdbcDriverNamedAfterTheProvider) {
    ASSERT_TRUE(std::filesystem::exists(SQLiteODBCDriver)) << "install libsqliteodbc";
    MakeDemoRoot({.Subsidiaries = 1, .Stores = 2, .Items = 40});
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.DeleteKey("\\SOFTWARE\\ORACLE"));
    }
    // SQLite's driver takes its database from the attribute "Database"
    // (Oracle's takes the default, DBQ); the driver is the one of the
    // provider's name.
    RegisterProvider(DemoProviderName, {{"Backend", "ODBC"}, {"DataSourceAttribute", "Database"}});

    const std::string descriptor = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=dbserver)(PORT=1521))"
                                   "(CONNECT_DATA=(SERVICE_NAME=RPROODS)))";
    const std::string tnsAdmin = FDir.File("tns");
    std::filesystem::create_directories(tnsAdmin);
    WriteWholeFile(tnsAdmin + "/tnsnames.ora",
                   "OTHER = (DESCRIPTION=(ADDRESS=(HOST=elsewhere)))\nRPROODS =\n  " + descriptor + "\n");
    EnvGuard tns("TNS_ADMIN", tnsAdmin);
    // SQLite's driver reads the data source as a file name: the descriptor
    // names a link to the demo database in the working directory.
    const std::string work = FDir.File("work");
    std::filesystem::create_directories(work);
    std::filesystem::create_symlink(FDir.File("demo/rpro9.db"), work + "/" + descriptor);
    WorkingDirectory cwd(work);

    GetSession();
    ASSERT_NE(RProConnection(), nullptr);
    std::string schema, build;
    GetRProVersion(*RProConnection(), schema, build);
    EXPECT_EQ(build, "9.30.2.187");
    // Items of store 1.2, read through the driver.
    TVarnelDataset q(*RProConnection());
    q.SetSQL("select q.item_sid, i.upc from invn_sbs_qty q join inventory i on i.item_sid = q.item_sid"
             " where q.sbs_no = :sbs and q.store_no = :store order by q.item_sid");
    q.SetParam("sbs", 1);
    q.SetParam("store", 2);
    q.Open();
    int rows = 0;
    for (; !q.Eof(); q.Next())
        ++rows;
    EXPECT_EQ(rows, SqliteCount(FDir.File("demo/rpro9.db"),
                                "select count(*) from invn_sbs_qty where sbs_no = 1 and store_no = 2"));
    EXPECT_GT(rows, 0);
    q.Close();
    ReleaseSession();

    const auto used = LoggedMessages("TNSNamesConnectString");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0], "Using alias \"RPROODS\" of \"" + tnsAdmin + "/tnsnames.ora\" ($TNS_ADMIN)");
}

} // namespace
