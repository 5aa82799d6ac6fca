// The ODBC backend against a database across a network: Debian's
// PostgreSQL 15 server through psqlODBC, registered in this program's own
// odbcinst.ini, with the demo database's tables loaded and a fault proxy
// between the driver and the server.
#include "PostgresServer.h"
#include "RProTestSupport.h"

#include <unistd.h>

namespace {

const char *const PgProvider = "Pg.Provider";
const char *const LiteProvider = "Lite.Provider";

const PsqlOdbcInst OdbcInst;

// One server for the whole program (starting one takes seconds), holding
// the demo database as "rpro", read by the role "reason".
class PostgresTest : public RProFixture {
protected:
    static void SetUpTestSuite() {
        if (!PostgresServer::Installed() || !PsqlOdbcInst::Installed())
            return;
        Server = new PostgresServer();
        DemoDir = new TempDir();
        TDemoOptions options;
        options.Subsidiaries = 2;
        options.Stores = 2;
        options.Items = 400;
        GenerateDemoDatabase(DemoDir->File("demo.db"), options);
        Server->CreateDatabase("rpro", "reason", "reason");
        Server->LoadSQLite(DemoDir->File("demo.db"), "rpro", "reason");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
        delete DemoDir;
        DemoDir = nullptr;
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
            {"Driver", PsqlOdbcInst::DriverName},
            {"DataSourceAttribute", "Database"},
            {"Dialect", "PostgreSQL"},
            {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port())}};
        values.insert(values.end(), AValues.begin(), AValues.end());
        RegisterProvider(PgProvider, values);
    }
    static std::string ConnectionString() {
        return std::string("Provider=") + PgProvider + ";Data Source=rpro;User Id=reason;Password=reason;";
    }

    static PostgresServer *Server;
    // The demo database that the server's tables were loaded from.
    static TempDir *DemoDir;
    std::unique_ptr<FaultProxy> Proxy;
};
PostgresServer *PostgresTest::Server = nullptr;
TempDir *PostgresTest::DemoDir = nullptr;

// A value for comparing: null, a number (whatever type the driver gave it)
// or a text.
std::string Comparable(const QVariant &AValue) {
    if (AValue.isNull())
        return "<null>";
    bool number = false;
    const double d = AValue.toDouble(&number);
    if (number && AValue.typeId() != QMetaType::QString)
        return "number " + QString::number(d, 'g', 17).toStdString();
    if (const QString text = AValue.toString(); number && !text.trimmed().isEmpty())
        return "number " + QString::number(d, 'g', 17).toStdString();
    return "text " + AValue.toString().toStdString();
}

// Every row of a statement, each as its columns' comparable values.
std::vector<std::vector<std::string>> AllRows(TVarnelConnection &AConnection, const std::string &ASQL,
                                              const std::map<std::string, int> &AParams) {
    TVarnelDataset q(AConnection);
    q.SetSQL(ASQL);
    for (const auto &[name, value] : AParams)
        q.SetParam(name, value);
    q.Open();
    std::vector<std::vector<std::string>> rows;
    for (; !q.Eof(); q.Next()) {
        rows.emplace_back();
        for (int i = 0;; ++i) {
            try {
                rows.back().push_back(Comparable(q.FieldByIndex(i)));
            } catch (const EDatabaseError &) {
                break; // past the last column
            }
        }
    }
    EXPECT_EQ(q.RecordCount(), static_cast<int>(rows.size()));
    return rows;
}

TEST_F(PostgresTest, ReadsTheLoadedTablesThroughTheProxy) {
    TVarnelConnection c;
    c.SetConnectionString(ConnectionString());
    c.Open();
    TVarnelDataset q(c);
    q.SetSQL("select count(*) as n from inventory where item_sid > :lo");
    // 400 items and their numbers as the generator makes them.
    q.SetParam("lo", 0);
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("n").toInt(), 400);
    EXPECT_GE(Proxy->Count("accepted"), 1);
}

// Every Retail Pro statement, translated for PostgreSQL, gives the rows
// that its SQLite translation gives on the same data, in the same order:
// the inventory forms for every location (open sales and transfer orders
// count against them), the stores, the version and the probes.
TEST_F(PostgresTest, EveryStatementGivesTheRowsAndOrderOfSQLite) {
    RegisterProvider(LiteProvider, {{"Backend", "SQLite"}, {"Database", DemoDir->File("demo.db")}});
    TVarnelConnection pg, lite;
    pg.SetConnectionString(ConnectionString());
    lite.SetConnectionString(std::string("Provider=") + LiteProvider + ";");
    pg.Open();
    lite.Open();
    struct Case {
        const char *sql;
        std::map<std::string, int> params;
    };
    std::vector<Case> cases = {{SQLVersion, {}},
                               {SQLSbsAndStoreNo, {}},
                               {SQLLocalUPCProbe, {}},
                               {SQLStores, {}}};
    for (const char *form : {SQLInventoryFormA, SQLInventoryFormB, SQLInventoryFormC})
        for (int sbs = 1; sbs <= 2; ++sbs)
            for (int store = 1; store <= 3; ++store)
                cases.push_back({form,
                                 {{"sbs_no1", sbs}, {"sbs_no2", sbs}, {"sbs_no3", sbs}, {"store_no", store}}});
    std::size_t inventoryRows = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sql).substr(0, 80));
        const auto expected = AllRows(lite, c.sql, c.params);
        ASSERT_FALSE(expected.empty());
        const auto rows = AllRows(pg, c.sql, c.params);
        // The probe takes any one row: only that it opens and gives one.
        if (c.sql == std::string(SQLLocalUPCProbe))
            EXPECT_EQ(rows.size(), 1u);
        else
            EXPECT_EQ(rows, expected);
        if (c.params.count("store_no"))
            inventoryRows += expected.size();
    }
    // Items of every location, read three times.
    EXPECT_GT(inventoryRows, 3u * 4u * 300u);
}

} // namespace
