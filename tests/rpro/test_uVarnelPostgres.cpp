// The ODBC backend against a database across a network: Debian's
// PostgreSQL 15 server through psqlODBC, registered in this program's own
// odbcinst.ini, with the demo database's tables loaded and a fault proxy
// between the driver and the server.
#include "PostgresDemo.h"
#include "RProTestSupport.h"

#include "uVarnelDBWatch.h"
#include "uVarnelDBWorker.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

const char *const PgProvider = "Pg.Provider";
const char *const LiteProvider = "Lite.Provider";

const PsqlOdbcInst OdbcInst;

// One server for the whole program (starting one takes seconds), holding
// the demo database as "rpro", read by the role "reason".
class PostgresTest : public RProFixture {
protected:
    static void SetUpTestSuite() {
        if (!PostgresDemo::Available())
            return;
        SetDatabaseWorkerProgram(VARNEL_DBWORKER_PROGRAM);
        TDemoOptions options;
        options.Subsidiaries = 2;
        options.Stores = 2;
        options.Items = 400;
        Demo = new PostgresDemo(options);
        // A schema without local UPCs, for the probe.
        options.LocalUPC = false;
        options.Items = 20;
        Demo->AddDatabase("nolocal", options);
    }
    static void TearDownTestSuite() {
        delete Demo;
        Demo = nullptr;
    }
    void SetUp() override {
        if (!Demo)
            GTEST_SKIP() << "needs postgresql-15 and odbc-postgresql (tools/install-deps.sh)";
        RProFixture::SetUp();
        Proxy = std::make_unique<FaultProxy>(Demo->Server.Port());
        RegisterPg({});
    }
    void TearDown() override {
        if (!Demo)
            return;
        SetDatabaseStopCheck(nullptr);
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
    static std::string ConnectionString(const std::string &ADatabase = "rpro") {
        return std::string("Provider=") + PgProvider + ";Data Source=" + ADatabase +
               ";User Id=reason;Password=reason;";
    }
    // Small limits (seconds) and further attributes for the driver.
    void RegisterLimits(int ALogin, int AStatement, int ARow, const std::string &AAttributes = "",
                        bool ASeparateProcess = false) {
        RegisterPg({{"SeparateProcess", ASeparateProcess ? "1" : "0"},
                    {"LoginTimeoutSeconds", std::to_string(ALogin)},
                    {"StatementTimeoutSeconds", std::to_string(AStatement)},
                    {"RowTimeoutSeconds", std::to_string(ARow)},
                    {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port()) +
                                       ";" + AAttributes}});
    }

    static PostgresDemo *Demo;
    std::unique_ptr<FaultProxy> Proxy;
};
PostgresDemo *PostgresTest::Demo = nullptr;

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
// that its SQLite translation gives on the same data, in the same order,
// with the driver in this process and in a worker process:
// the inventory forms for every location (open sales and transfer orders
// count against them), the stores, the version and the probes.
TEST_F(PostgresTest, EveryStatementGivesTheRowsAndOrderOfSQLite) {
    for (const char *separate : {"0", "1"}) {
    SCOPED_TRACE(std::string("SeparateProcess=") + separate);
    RegisterPg({{"SeparateProcess", separate}});
    RegisterProvider(LiteProvider, {{"Backend", "SQLite"}, {"Database", Demo->SQLiteFile()}});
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
}

using TSteady = std::chrono::steady_clock;

double SecondsSince(TSteady::time_point AStart) {
    return std::chrono::duration<double>(TSteady::now() - AStart).count();
}

// The error text of AAction, or "" when it raised nothing.
std::string ErrorOf(const std::function<void()> &AAction) {
    try {
        AAction();
    } catch (const EDatabaseError &e) {
        return e.what();
    }
    return "";
}

// A statement of many rows (every pair of items): 160,000 rows of about
// 60 bytes.
const char *const ManyRows = "select a.item_sid, a.upc, b.item_sid as other, b.alu from inventory a,"
                             " inventory b where a.item_sid > :lo";

// AQuery set to all of ManyRows, named as the inventory statement.
void SetManyRows(TVarnelDataset &AQuery) {
    AQuery.SetSQL(ManyRows);
    AQuery.SetName("the inventory statement");
    AQuery.SetParam("lo", 0);
}

// Connects, opens the inventory statement (or, with rows to read before
// the fault, one of many rows) and reads it to its end, calling AFault at
// the point ARowsBefore names: -1 before the login, 0 before the
// statement, n after n rows. Returns the error that ended it ("" for none).
std::string ReadWithFault(const std::string &AConnectionString, int ARowsBefore,
                          const std::function<void()> &AFault) {
    TVarnelConnection conn;
    conn.SetConnectionString(AConnectionString);
    TVarnelDataset q(conn);
    q.SetSQL(ARowsBefore > 0 ? ManyRows : SQLInventoryFormA);
    q.SetName("the inventory statement");
    for (const std::string &name : q.ParamNames())
        q.SetParam(name, 1);
    return ErrorOf([&] {
        if (ARowsBefore < 0)
            AFault();
        conn.Open();
        if (ARowsBefore == 0)
            AFault();
        q.Open();
        for (int i = 0; !q.Eof(); ++i, q.Next())
            if (i == ARowsBefore)
                AFault();
    });
}

// Where the proxy stops answering, the wait ends at its limit with an error
// naming the step and the limit; a server that stops answering during the
// login, the statement or the read (between fetches of a streaming read)
// holds nothing for longer; with the driver in this process or in a worker
// process. Limits of 1 s; the bound checked is generous.
TEST_F(PostgresTest, AServerThatStopsAnsweringEndsEachWaitAtItsLimit) {
    struct Case {
        const char *what;
        const char *fault;      // the proxy's command
        int rowsBefore;         // rows read before the fault; -1: before the login
        const char *expected;
    };
    const Case cases[] = {
        {"pause at login", "pause", -1, "the database did not answer within 1 s while logging in"},
        {"black hole at login", "blackhole", -1,
         "the database did not answer within 1 s while logging in"},
        {"pause at the statement", "pause", 0,
         "the database did not answer within 1 s while running the inventory statement"},
        {"pause mid-fetch", "pause", 500,
         "the database did not answer within 1 s while reading rows of the inventory statement"},
    };
    for (const bool separate : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (separate ? ", driver in a worker process" : ""));
        RegisterLimits(1, 1, 1, "UseDeclareFetch=1;Fetch=100", separate);
        Proxy->Command("forward");
        const auto start = TSteady::now();
        const std::string error =
            ReadWithFault(ConnectionString(), c.rowsBefore, [&] { Proxy->Command(c.fault); });
        EXPECT_EQ(error, c.expected);
        EXPECT_LT(SecondsSince(start), 10.0);
        Proxy->Command("forward");
        Proxy->Command("cut"); // the held connections go
    }
}

// A stop request ends a wait at once, whatever its limit: at the login, at
// the statement and mid-fetch, with "Stop requested while <step>".
TEST_F(PostgresTest, AStopRequestEndsEveryWait) {
    struct Case {
        const char *what;
        int rowsBefore;
        const char *expected;
    };
    const Case cases[] = {
        {"login", -1, "Stop requested while logging in"},
        {"statement", 0, "Stop requested while running the inventory statement"},
        {"fetch", 500, "Stop requested while reading rows of the inventory statement"},
    };
    for (const bool separate : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (separate ? ", driver in a worker process" : ""));
        RegisterLimits(60, 60, 60, "UseDeclareFetch=1;Fetch=100", separate);
        Proxy->Command("forward");
        std::atomic<bool> stop{false};
        SetDatabaseStopCheck([&] { return stop.load(); });
        // The stop arrives while the driver waits on the paused proxy.
        std::thread stopper;
        const auto start = TSteady::now();
        const std::string error = ReadWithFault(ConnectionString(), c.rowsBefore, [&] {
            Proxy->Command("pause");
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop = true;
            });
        });
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(error, c.expected);
        EXPECT_LT(SecondsSince(start), 10.0);
        SetDatabaseStopCheck(nullptr);
        Proxy->Command("forward");
        Proxy->Command("cut");
    }
}

// A connection cut while rows stream in (psqlODBC fetching 2,000 rows per
// round trip) ends the read with an error naming the step, never the
// program; twenty times, each cut at another point of the read. psqlODBC
// 13.02 (Debian 12) crashes inside the one SQLSetchScroll that meets a
// connection lost in the middle of a FETCH answer (the statement is never
// fetched from again after a failure: the crash is the driver's), so the
// driver runs in a worker process of its own (SeparateProcess), whose end
// fails the read.
TEST_F(PostgresTest, AConnectionCutMidFetchFailsTheReadAndNeverEndsTheProgram) {
    RegisterLimits(10, 10, 10, "UseDeclareFetch=1;Fetch=2000", true);
    int crashes = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Proxy->Command("forward");
        TVarnelConnection conn;
        conn.SetConnectionString(ConnectionString());
        conn.Open();
        TVarnelDataset q(conn);
        SetManyRows(q);
        // Cut once between 300 KB and 2.2 MB more came from the server:
        // past the first 2,000 rows, which come with the statement.
        Proxy->Command("cut-after " + std::to_string(300000 + round * 100000));
        long long rows = 0;
        const std::string error = ErrorOf([&] {
            q.Open();
            for (; !q.Eof(); q.Next())
                ++rows;
        });
        const bool failedRead = error.rfind("Reading rows of the inventory statement: ", 0) == 0;
        const bool driverEnded =
            error == "the database driver's process ended (signal 11) while reading rows of the "
                     "inventory statement";
        EXPECT_TRUE(failedRead || driverEnded) << error;
        crashes += driverEnded ? 1 : 0;
        EXPECT_GT(rows, 0);
        EXPECT_LT(rows, 160000);
        // The read is over: nothing reads on after the failure.
        EXPECT_TRUE(q.Eof());
    }
    std::printf("the driver's process crashed in %d of 20 cuts\n", crashes);
}

// The local UPC probe: false only where the column is missing; a lost
// connection is an error, not an answer about the schema.
TEST_F(PostgresTest, TheLocalUPCProbeTellsAMissingColumnFromALostConnection) {
    {
        TVarnelConnection conn;
        conn.SetConnectionString(ConnectionString("nolocal"));
        conn.Open();
        EXPECT_FALSE(DoesLocalUPCExist(conn));
    }
    {
        TVarnelConnection conn;
        conn.SetConnectionString(ConnectionString());
        conn.Open();
        EXPECT_TRUE(DoesLocalUPCExist(conn));
        Proxy->Command("cut");
        EXPECT_THROW(DoesLocalUPCExist(conn), EDatabaseError);
        EXPECT_FALSE(LocalUPCExists());
    }
}

// A network namespace joined to this one by a veth pair, for a path that
// goes away: a connection made from inside the namespace to this side's
// address loses its path when this side's end of the pair goes down (the
// packets are dropped; no reset, no answer). Needs root; the namespace and
// the pair go with the object. Not thread-safe.
class BlackHoleNetwork {
public:
    static bool CanCreate() { return geteuid() == 0 && access("/usr/sbin/ip", X_OK) == 0; }

    BlackHoleNetwork() {
        const std::string id = std::to_string(getpid() % 100000);
        FNamespace = "vrnl" + id;
        FHostEnd = "vh" + id;
        const std::string inner = "vn" + id;
        const std::string net = "10.213." + std::to_string(getpid() % 250 + 1) + ".";
        FHostAddress = net + "1";
        Ip({"netns", "add", FNamespace});
        FCreated = true;
        Ip({"link", "add", FHostEnd, "type", "veth", "peer", "name", inner});
        Ip({"link", "set", inner, "netns", FNamespace});
        Ip({"addr", "add", FHostAddress + "/30", "dev", FHostEnd});
        Ip({"link", "set", FHostEnd, "up"});
        Ip({"-n", FNamespace, "addr", "add", net + "2/30", "dev", inner});
        Ip({"-n", FNamespace, "link", "set", inner, "up"});
        FOwn = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        FInside = open(("/run/netns/" + FNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (FOwn < 0 || FInside < 0)
            throw std::runtime_error("cannot open the network namespaces");
    }
    ~BlackHoleNetwork() {
        if (FOwn >= 0)
            close(FOwn);
        if (FInside >= 0)
            close(FInside);
        if (FCreated) {
            RunCommand({"/usr/sbin/ip", "link", "del", FHostEnd});
            RunCommand({"/usr/sbin/ip", "netns", "del", FNamespace});
        }
    }
    BlackHoleNetwork(const BlackHoleNetwork &) = delete;
    BlackHoleNetwork &operator=(const BlackHoleNetwork &) = delete;

    const std::string &HostAddress() const { return FHostAddress; }

    // Runs AAction with the calling thread inside the namespace: the
    // connections it opens (and the processes it starts) stay there.
    void Inside(const std::function<void()> &AAction) {
        if (setns(FInside, CLONE_NEWNET) != 0)
            throw std::runtime_error("setns failed");
        try {
            AAction();
        } catch (...) {
            setns(FOwn, CLONE_NEWNET);
            throw;
        }
        setns(FOwn, CLONE_NEWNET);
    }
    // This side's end of the pair down or up; from inside Inside too.
    void SetLink(bool AUp) {
        const bool inside = setns(FOwn, CLONE_NEWNET) == 0;
        Ip({"link", "set", FHostEnd, AUp ? "up" : "down"});
        if (inside)
            setns(FInside, CLONE_NEWNET);
    }

    // Waits (at most 10 s) until a connection from inside to APort of this
    // side's address goes through: a link just brought up takes a moment.
    bool WaitReachable(int APort) {
        bool reached = false;
        Inside([&] {
            const auto deadline = TSteady::now() + std::chrono::seconds(10);
            while (!reached && TSteady::now() < deadline) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // A connect whose first packet is lost gives up soon.
                const timeval limit{0, 500000};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(APort));
                inet_pton(AF_INET, FHostAddress.c_str(), &addr.sin_addr);
                reached = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
                close(fd);
                if (!reached)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        return reached;
    }

private:
    static void Ip(const std::vector<std::string> &AArgs) {
        std::vector<std::string> args = {"/usr/sbin/ip"};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        if (RunCommand(args) != 0)
            throw std::runtime_error("ip " + AArgs.front() + " failed");
    }

    std::string FNamespace, FHostEnd, FHostAddress;
    bool FCreated = false;
    int FOwn = -1, FInside = -1;
};

// The path to the server goes away (the link goes down): the login, or a
// read under way, ends at its limit; in this process and in a worker.
TEST_F(PostgresTest, APathThatGoesAwayEndsTheWaitAtItsLimit) {
    if (!BlackHoleNetwork::CanCreate())
        GTEST_SKIP() << "needs root and iproute2 (a network namespace)";
    BlackHoleNetwork net;
    TDemoOptions options;
    options.Subsidiaries = 1;
    options.Stores = 1;
    options.Items = 400;
    PostgresDemo demo(options, "127.0.0.1," + net.HostAddress());
    struct Case {
        const char *what;
        int rowsBefore;
        const char *expected;
    };
    const Case cases[] = {
        {"login", -1, "the database did not answer within 1 s while logging in"},
        {"fetch", 500,
         "the database did not answer within 1 s while reading rows of the inventory statement"},
    };
    for (const bool separate : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (separate ? ", driver in a worker process" : ""));
            RegisterPg({{"SeparateProcess", separate ? "1" : "0"},
                        {"LoginTimeoutSeconds", "1"},
                        {"StatementTimeoutSeconds", "1"},
                        {"RowTimeoutSeconds", "1"},
                        {"Attributes", "Servername=" + net.HostAddress() +
                                           ";Port=" + std::to_string(demo.Server.Port()) +
                                           ";UseDeclareFetch=1;Fetch=100"}});
            net.SetLink(true);
            ASSERT_TRUE(net.WaitReachable(demo.Server.Port()));
            const auto start = TSteady::now();
            std::string error;
            net.Inside([&] {
                error = ReadWithFault(ConnectionString(), c.rowsBefore, [&] { net.SetLink(false); });
            });
            EXPECT_EQ(error, c.expected);
            EXPECT_LT(SecondsSince(start), 10.0);
        }
}

// Every row of an open dataset from its current row on (or the first
// ARows of them), one line each.
std::string RowsText(TVarnelDataset &AQuery, int ARows = -1) {
    std::string text;
    for (int n = 0; !AQuery.Eof() && n != ARows; ++n, AQuery.Next()) {
        for (int i = 0;; ++i) {
            try {
                text += Comparable(AQuery.FieldByIndex(i)) + "|";
            } catch (const EDatabaseError &) {
                break; // past the last column
            }
        }
        text += "\n";
    }
    return text;
}

// The row limit bounds each wait on the server, never the time the reader
// takes between rows: a reader slower than the limit reads to the end, and
// the server that stops answering later still ends the read at the limit.
TEST_F(PostgresTest, TheRowLimitCountsOnlyTheWaitOnTheServer) {
    RegisterPg({{"SeparateProcess", "0"},
                {"FetchRows", "1"},
                {"RowTimeoutSeconds", "1"},
                {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port()) +
                                   ";UseDeclareFetch=1;Fetch=2"}});
    int rows = 0;
    const std::string error = ErrorOf([&] {
        TVarnelConnection conn;
        conn.SetConnectionString(ConnectionString());
        conn.Open();
        TVarnelDataset q(conn);
        SetManyRows(q);
        q.Open();
        for (; !q.Eof() && rows < 6; q.Next(), ++rows)
            std::this_thread::sleep_for(std::chrono::milliseconds(rows < 3 ? 1500 : 0));
        Proxy->Command("pause");
        for (; !q.Eof(); q.Next())
            ++rows;
    });
    Proxy->Command("forward");
    EXPECT_EQ(error, "the database did not answer within 1 s while reading rows of the inventory statement");
    EXPECT_GE(rows, 6);
}

// A server that stops in the middle of an answer, with the driver in a
// worker: the worker reports the row limit and ends, before psqlODBC meets
// the broken connection (it may crash there); the reader gets the limit's
// error, not the worker's end.
TEST_F(PostgresTest, AServerThatStopsMidAnswerGivesTheLimitFromTheWorker) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RegisterLimits(10, 10, 1, "UseDeclareFetch=1;Fetch=100", true);
        Proxy->Command("forward");
        const auto start = TSteady::now();
        const std::string error = ErrorOf([&] {
            TVarnelConnection conn;
            conn.SetConnectionString(ConnectionString());
            conn.Open();
            TVarnelDataset q(conn);
            SetManyRows(q);
            q.Open();
            // Held once part of a later FETCH's answer came.
            Proxy->Command("pause-after " + std::to_string(20000 + 7000 * round));
            for (; !q.Eof(); q.Next()) {
            }
        });
        EXPECT_EQ(error, "the database did not answer within 1 s while reading rows of the inventory statement");
        EXPECT_LT(SecondsSince(start), 10.0);
        Proxy->Command("forward");
        Proxy->Command("cut");
    }
}

// The driver in a worker reads ahead of the rows in hand. Statements that
// share the worker still get only their own rows, in order: a second
// statement run while the first has blocks on the way, and a statement
// closed with blocks on the way; as the driver in this process gives them.
TEST_F(PostgresTest, StatementsSharingAWorkerGetTheirOwnRows) {
    std::map<std::string, std::string> expected;
    for (const char *separate : {"0", "1"}) {
        SCOPED_TRACE(std::string("SeparateProcess=") + separate);
        RegisterLimits(10, 10, 10, "UseDeclareFetch=1;Fetch=100", separate == std::string("1"));
        TVarnelConnection conn;
        conn.SetConnectionString(ConnectionString());
        conn.Open();
        TVarnelDataset many(conn), stores(conn);
        SetManyRows(many);
        stores.SetSQL(SQLStores);
        many.Open();
        std::string manyText = RowsText(many, 2500);
        stores.Open();
        const std::string storesText = RowsText(stores);
        manyText += RowsText(many);
        EXPECT_EQ(many.RecordCount(), std::count(manyText.begin(), manyText.end(), '\n'));
        // Closed after a few rows, its blocks still on the way.
        TVarnelDataset early(conn);
        SetManyRows(early);
        early.Open();
        const std::string firstRows = RowsText(early, 5);
        early.Close();
        stores.Open();
        const std::string storesAgain = RowsText(stores);
        if (expected.empty()) {
            expected = {{"many", manyText}, {"stores", storesText}};
            EXPECT_GT(many.RecordCount(), 100000);
            continue;
        }
        EXPECT_TRUE(manyText == expected["many"]) << "the rows of the long statement differ";
        EXPECT_EQ(storesText, expected["stores"]);
        EXPECT_EQ(storesAgain, expected["stores"]);
        EXPECT_EQ(firstRows, expected["many"].substr(0, firstRows.size()));
    }
}

// The count runs on a connection of its own alongside the read; a server
// that allows the role one session only gets the count on the statement's
// own connection, with the same number.
TEST_F(PostgresTest, ACountThatGetsNoSecondSessionIsMadeOnTheStatementsOwn) {
    struct TOneSession {
        explicit TOneSession(const PostgresServer &AServer) : Server(AServer) {
            Server.Psql("alter role reason connection limit 1;\n");
        }
        ~TOneSession() { Server.Psql("alter role reason connection limit -1;\n"); }
        const PostgresServer &Server;
    };
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "driver in a worker process" : "driver in this process");
        RegisterLimits(10, 10, 10, "", separate);
        std::vector<int> counts;
        for (const bool oneSession : {false, true}) {
            std::unique_ptr<TOneSession> limit;
            if (oneSession)
                limit = std::make_unique<TOneSession>(Demo->Server);
            TVarnelConnection conn;
            conn.SetConnectionString(ConnectionString());
            conn.Open();
            TVarnelDataset q(conn);
            q.SetSQL(SQLInventoryFormA);
            for (const std::string &name : q.ParamNames())
                q.SetParam(name, 1);
            q.SetCountAlongside(true);
            q.Open();
            const int count = q.RecordCount();
            int rows = 0;
            for (; !q.Eof(); q.Next())
                ++rows;
            EXPECT_EQ(count, rows);
            counts.push_back(count);
        }
        EXPECT_EQ(counts[0], counts[1]);
        EXPECT_GT(counts[0], 0);
    }
}

} // namespace
