// The ODBC backend against a database across a network: Debian's
// PostgreSQL 15 server through psqlODBC, registered in this program's own
// odbcinst.ini, with the demo database's tables loaded and a fault proxy
// between the driver and the server.
#include "PostgresServer.h"
#include "RProTestSupport.h"

#include <unistd.h>

namespace {

const char *const PsqlODBCDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";
const char *const PgProvider = "Pg.Provider";

// unixODBC reads ODBCSYSINI and ODBCINSTINI once per process, so the
// program's odbcinst.ini is set before main and kept to the end.
struct PrivateOdbcInst {
    PrivateOdbcInst() {
        WriteWholeFile(Dir.File("odbcinst.ini"),
                       std::string("[PostgreSQL]\nDriver = ") + PsqlODBCDriver + "\n");
        setenv("ODBCSYSINI", Dir.Path().c_str(), 1);
        setenv("ODBCINSTINI", "odbcinst.ini", 1);
    }
    TempDir Dir;
} const OdbcInst;

// One server for the whole program (starting one takes seconds), holding
// the demo database as "rpro", read by the role "reason".
class PostgresTest : public RProFixture {
protected:
    static void SetUpTestSuite() {
        if (!PostgresServer::Installed() || access(PsqlODBCDriver, R_OK) != 0)
            return;
        Server = new PostgresServer();
        TempDir dir;
        TDemoOptions options;
        options.Subsidiaries = 1;
        options.Stores = 2;
        options.Items = 400;
        GenerateDemoDatabase(dir.File("demo.db"), options);
        Server->CreateDatabase("rpro", "reason", "reason");
        Server->LoadSQLite(dir.File("demo.db"), "rpro", "reason");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        if (!Server)
            GTEST_SKIP() << "needs postgresql-15 and odbc-postgresql (tools/install-deps.sh)";
        RProFixture::SetUp();
        Proxy = std::make_unique<FaultProxy>(Server->Port());
        RegisterPg({});
    }
    void TearDown() override {
        if (!Server)
            return;
        RProFixture::TearDown();
        Proxy.reset();
    }
    // The provider through the proxy, with further values.
    void RegisterPg(std::vector<std::pair<std::string, std::string>> AValues) {
        std::vector<std::pair<std::string, std::string>> values = {
            {"Backend", "ODBC"},
            {"Driver", "PostgreSQL"},
            {"DataSourceAttribute", "Database"},
            {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port())}};
        values.insert(values.end(), AValues.begin(), AValues.end());
        RegisterProvider(PgProvider, values);
    }
    static std::string ConnectionString() {
        return std::string("Provider=") + PgProvider + ";Data Source=rpro;User Id=reason;Password=reason;";
    }

    static PostgresServer *Server;
    std::unique_ptr<FaultProxy> Proxy;
};
PostgresServer *PostgresTest::Server = nullptr;

TEST_F(PostgresTest, ReadsTheLoadedTablesThroughTheProxy) {
    TVarnelConnection c;
    c.SetConnectionString(ConnectionString());
    c.Open();
    TVarnelDataset q(c);
    q.SetSQL("select count(*) as n from inventory where item_sid > :lo");
    q.SetParam("lo", 0);
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("n").toInt(), 400);
    EXPECT_GE(Proxy->Count("accepted"), 1);
}

} // namespace
