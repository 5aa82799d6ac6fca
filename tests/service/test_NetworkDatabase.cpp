// The service's run against a database across a network: the demo
// database in a PostgreSQL 15 server, read through psqlODBC with a fault
// proxy between, beside the same data read from its SQLite file.
#include "PostgresDemo.h"
#include "ScanTestSupport.h"

#include "uHVRegistry.h"
#include "uVarnelDBWatch.h"
#include "uVarnelDBWorker.h"
#include "uVarnelProviders.h"
#include "uVarnelRunHistory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace {

// Also the odbcinst.ini of the service program that a test starts.
const PsqlOdbcInst OdbcInst;

class NetworkDatabase : public ScanFixture {
protected:
    static void SetUpTestSuite() {
        if (!PostgresDemo::Available())
            return;
        TDemoOptions options;
        options.Subsidiaries = 1;
        options.Stores = 2;
        options.Items = 600;
        Demo = new PostgresDemo(options);
    }
    static void TearDownTestSuite() {
        delete Demo;
        Demo = nullptr;
    }
    void SetUp() override {
        if (!Demo)
            GTEST_SKIP() << "needs postgresql-15 and odbc-postgresql (tools/install-deps.sh)";
        ScanFixture::SetUp();
        Proxy = std::make_unique<FaultProxy>(Demo->Server.Port());
        ConnectorSettings.IncludedLocations = {"1.1=Y", "1.2=Y"};
        ServeFromSQLite();
    }
    void TearDown() override {
        if (!Demo)
            return;
        ScanFixture::TearDown();
        SetDatabaseStopCheck(nullptr);
        SetDatabaseWorkerProgram("");
        Proxy.reset();
    }
    // The provider of the session's connection string, as a store
    // registers it: the demo file, or the server through the proxy with a
    // statement limit of AStatementSeconds. (The session's data source, the
    // demo's tnsnames.ora descriptor, goes to an attribute psqlODBC does not
    // read; the server's database comes from the attributes.)
    void Register(const std::vector<std::pair<std::string, std::string>> &AValues) {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        const std::string key = std::string("\\") + ProvidersKey + "\\" + DemoProviderName;
        reg.DeleteKey(key);
        ASSERT_TRUE(reg.OpenKey(key, true));
        for (const auto &[name, value] : AValues)
            reg.WriteString(name, value);
    }
    void ServeFromSQLite() { Register({{"Backend", "SQLite"}, {"Database", Demo->SQLiteFile()}}); }
    void ServeFromPostgres(int AStatementSeconds = 30, const char *ASeparateProcess = "0") {
        Register({{"Backend", "ODBC"},
                  {"SeparateProcess", ASeparateProcess},
                  {"Driver", PsqlOdbcInst::DriverName},
                  {"DataSourceAttribute", "Description"},
                  {"Dialect", "PostgreSQL"},
                  {"StatementTimeoutSeconds", std::to_string(AStatementSeconds)},
                  {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port()) +
                                     ";Database=rpro;UseDeclareFetch=1;Fetch=500"}});
    }
    std::string ArchivedBatch(const std::string &AName) { return ReadWholeFile(ArchiveDir() + AName); }

    static PostgresDemo *Demo;
    std::unique_ptr<FaultProxy> Proxy;
};
PostgresDemo *NetworkDatabase::Demo = nullptr;

// The batch of a run that reads the server is, byte for byte, the batch of
// a run that reads the same data from the SQLite file.
TEST_F(NetworkDatabase, TheBatchFromPostgreSQLEqualsTheBatchFromSQLite) {
    FtpServer ftp({FtpServer::TMode::Normal, true});
    Ready(ftp);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    const std::string fromSQLite = ArchivedBatch("AcmeStore1-20261216-100000.csv");

    // Two locations of about 550 items each.
    EXPECT_GT(std::count(fromSQLite.begin(), fromSQLite.end(), '\n'), 900);
    // The driver in this process, then in a worker process.
    SetDatabaseWorkerProgram(VARNEL_DBWORKER_PROGRAM);
    int minute = 5;
    for (const char *separate : {"0", "1"}) {
        SCOPED_TRACE(std::string("SeparateProcess=") + separate);
        ServeFromPostgres(30, separate);
        SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, minute, 0));
        ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
        char name[64];
        std::snprintf(name, sizeof name, "AcmeStore1-20261216-10%02d00.csv", minute);
        EXPECT_EQ(ArchivedBatch(name), fromSQLite);
        minute += 1;
    }
    EXPECT_GE(Proxy->Count("accepted"), 2);
}

// A server that stops answering during the inventory statement: the run
// ends at the statement's limit with an ERROR naming the step and the
// limit, nothing is sent, the partial batch is archived as failed and the
// run is recorded as not delivered; the next run, on a new connection,
// delivers.
TEST_F(NetworkDatabase, AServerThatStopsAnsweringFailsTheRunWhichTheNextRunRepairs) {
    FtpServer ftp({FtpServer::TMode::Normal, true});
    ServeFromPostgres(2);
    Ready(ftp);
    // The session is held across the run, so that the run's first
    // statement is the first wait on the paused server (not a login).
    GetSession();
    Proxy->Command("pause");
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Logic->RunOnce(reason));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(reason.find("the database did not answer within 2 s while running the version "
                          "statement"),
              std::string::npos)
        << reason;
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    const std::vector<std::string> archived = Archived();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_NE(archived[0].find("-failed.csv"), std::string::npos) << archived[0];
    ReleaseSession(); // the connection that failed goes with the last user
    std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history.back().Delivered);

    Proxy->Command("forward");
    Proxy->Command("cut"); // the held connection goes
    const long long accepted = Proxy->Count("accepted");
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, 5, 0));
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    EXPECT_GT(Proxy->Count("accepted"), accepted);
    EXPECT_EQ(ReadWholeFile(ftp.HomeFile("AcmeStore1.csv")),
              ArchivedBatch("AcmeStore1-20261216-100500.csv"));
    history = ReadRunHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history.back().Delivered);

    const std::string log = Log();
    EXPECT_NE(log.find(" ERROR   "), std::string::npos);
    EXPECT_NE(log.find("the database did not answer within 2 s while running the version statement"),
              std::string::npos);
}

// A start-up that cannot read the database facts (the server does not
// answer the login) leaves them to the next run, which reads them before
// it scans: the run uses the statement form of the real schema.
TEST_F(NetworkDatabase, FactsTheStartUpCouldNotReadAreReadByTheNextRun) {
    FtpServer ftp({FtpServer::TMode::Normal, true});
    Register({{"Backend", "ODBC"},
              {"Driver", PsqlOdbcInst::DriverName},
              {"DataSourceAttribute", "Description"},
              {"Dialect", "PostgreSQL"},
              {"LoginTimeoutSeconds", "1"},
              {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port()) +
                                 ";Database=rpro"}});
    Proxy->Command("blackhole");
    Ready(ftp); // the start-up's login fails at its limit
    EXPECT_TRUE(Logic->FDatabaseFactsPending);
    EXPECT_EQ(Logic->FRProBuildNumber, "");
    EXPECT_FALSE(LocalUPCExists());

    Proxy->Command("forward");
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    EXPECT_FALSE(Logic->FDatabaseFactsPending);
    EXPECT_EQ(Logic->FRProBuildNumber, "9.30.2.187");
    EXPECT_TRUE(LocalUPCExists());
    const std::string log = Log();
    EXPECT_NE(log.find("the database did not answer within 1 s while logging in"), std::string::npos);
}

// The service program in console mode, installed with its database worker,
// stopped (SIGTERM) while its run waits for a server that stopped answering
// during the login: it ends within 10 s, logging the stop request,
// although the login's limit is a minute.
TEST_F(NetworkDatabase, AStopWhileTheProgramWaitsForTheServerEndsItPromptly) {
    const std::string program = Dir.Path() + "VarnelRPro9Service";
    std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Installed as on a store server: the driver runs in the worker.
    std::filesystem::copy_file(VARNEL_DBWORKER_PROGRAM, Dir.Path() + "varnel-dbworker");
    std::filesystem::permissions(Dir.Path() + "varnel-dbworker", std::filesystem::perms::owner_all);
    Register({{"Backend", "ODBC"},
              {"Driver", PsqlOdbcInst::DriverName},
              {"DataSourceAttribute", "Description"},
              {"Dialect", "PostgreSQL"},
              {"LoginTimeoutSeconds", "60"},
              {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(Proxy->Port()) +
                                 ";Database=rpro"}});
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    ConnectorSettings.FTPUserName = ftp.User();
    ConnectorSettings.FTPPassword = ftp.Password();
    ConnectorSettings.ScanInterval = 3600000;
    SaveConfig();
    SetNowForTesting(std::nullopt); // the program runs on real time

    const std::string registry = Dir.Path() + "demo/registry";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // The console without a window, as on a store server.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        const std::string root = "-registryroot=" + registry;
        ::execl(program.c_str(), program.c_str(), "-console", root.c_str(), "-settle=0", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto ended = [&](std::chrono::seconds ALimit) {
        const auto deadline = std::chrono::steady_clock::now() + ALimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const auto waitFor = [&](const std::function<bool()> &ADone) {
        for (int i = 0; i < 600 && !ADone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ADone();
    };
    // The start-up reads the database (one connection, closed again);
    // then the proxy holds everything, and a run is asked for.
    const std::string logFile = Dir.Path() + "logs/VarnelRPro9Service_" +
                                FormatDateTime("yyyymmdd", Now()) + ".log";
    const bool started = waitFor([&] {
        // The start-up's database reads are over when it logs its end.
        std::istringstream lines(ReadWholeFile(logFile));
        for (std::string line; std::getline(lines, line);)
            if (line.find("|Connector.TVarnelRPro9Connector.InitDatabase") != std::string::npos &&
                line.find("| END") != std::string::npos)
                return true;
        return false;
    });
    EXPECT_TRUE(started);
    Proxy->Command("pause");
    ConnectorSettings.RunImmediate = true;
    SaveConfig();
    // The run's login reaches the proxy and waits.
    EXPECT_TRUE(waitFor([&] { return Proxy->Count("accepted") >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    const bool stopped = ended(std::chrono::seconds(10));
    if (!stopped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(stopped) << "still running 10 s after SIGTERM";
    std::printf("stop during the login took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    const std::string log = ReadWholeFile(logFile);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_NE(log.find("Stop requested while logging in"), std::string::npos)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find("Stop requested; closing."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
}

} // namespace
