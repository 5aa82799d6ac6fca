// A whole scan of one location into the batch file, against the sqlite3
// program writing the same inventory query as CSV, in one run. For 100,000
// items and for 1,000,000 (to show the cost grows linearly) it prints:
//   - our scan's wall and CPU time;
//   - the sqlite3 program's time for the statement as our SQLite backend
//     runs it, by default and with the connection settings ours uses
//     (memory mapping, sorter thread), and our ratio to each;
//   - for reference, the sqlite3 program on the plain translation of the
//     statement, with the plan SQLite chooses for it by itself;
//   - the same scan through Qt's ODBC driver and Debian's SQLite ODBC
//     driver (libsqliteodbc, registered in a private odbcinst.ini), its
//     ratio to the direct path and whether its batch is the same;
//   - our resident memory during the scan: anonymous (the process's own)
//     and total (which includes the mapped database file).
// With --network, a networked run too: the demo database of --net-items
// items (300,000 by default) loaded into a PostgreSQL 15 server started
// for the run, read by the service program's whole "-once" (copied with
// the database worker into an installation folder of its own, as
// installed) through psqlODBC with streaming attributes
// (UseDeclareFetch=1;Fetch=10000) and the fault proxy in between, against
// the psql program writing the same statement text as CSV to a file
// through the same proxy; for each delay of --delays (milliseconds the
// proxy adds to every round trip, half each way, "0,1,5" by default): both
// times, the ratio, the peak anonymous memory of the service program and
// its database workers, and whether the batch is that of the direct SQLite
// path. --sizes none leaves out the SQLite runs; --fetch-rows sets the
// provider's FetchRows and --pg-fetch psqlODBC's Fetch (10000) for the
// networked run.
//
//   bench_scan [--sizes 100k,1m] [--root-100k DIR] [--root-1m DIR]
//              [--ours-only] [--odbc-only] [--no-odbc] [--repeat N]
//              [--network] [--net-items N] [--root-net DIR] [--delays 0,1,5]
//              [--fetch-rows N] [--pg-fetch N]
//
// Every time is the fastest of N runs (3 by default; the runs of each kind
// take turns), and the ratios and the growth are those of the fastest
// runs; the slowest is printed too, to show how noisy the machine was.
// --ours-only runs only our direct scan, --odbc-only only the scan through
// ODBC (for profiling). Through ODBC the driver runs in the database worker
// (the build's varnel-dbworker), as in the installed service;
// --in-process keeps it in the scan's process. The demo roots (1
// subsidiary, 1 store) are generated on first use with varnel_demo_db.
// The upload goes to a closed loopback port, so it fails at once and the
// time is the scan's.
#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uVarnelBackend.h"
#include "uVarnelDBWorker.h"
#include "uVarnelDemoDb.h"
#include "uVarnelOraDialect.h"
#include "uVarnelProviders.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include "BenchSupport.h"
#include "PostgresServer.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Debian's SQLite ODBC driver (libsqliteodbc).
const char *const SQLiteODBCDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// The ODBC providers' SeparateProcess: "1" runs the driver in the database
// worker, as the installed service does.
std::string SeparateProcess = "1";

// A loopback port that refuses connections (bound, not listening).
int ClosedPort(int &fd) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// User and system time of this process (or of its children that ended).
double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The anonymous resident size of the process `pid` and of the database
// workers under it (not of the servers this benchmark started), in MB.
double AnonWithChildren(const std::string &pid = "self") {
    double total = std::max(0.0, StatusMB("RssAnon:", pid));
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (std::string child; children >> child;) {
            std::string name;
            std::getline(std::ifstream("/proc/" + child + "/comm"), name);
            // A worker counts once it runs its own program (before, it is
            // a copy of its parent).
            if (name == "varnel-dbworker")
                total += AnonWithChildren(child);
        }
    }
    return total;
}

// The highest value of ASample (anonymous resident MB) seen while it
// lives, sampled every 20 ms (reading /proc costs: more often would show
// in the scan's time); by default that of this process and its workers.
class TAnonPeak {
public:
    explicit TAnonPeak(std::function<double()> ASample = [] { return AnonWithChildren(); })
        : FSample(std::move(ASample)), FPeak(FSample()), FThread([this] { Run(); }) {}
    ~TAnonPeak() { Stop(); }
    double Stop() {
        if (FThread.joinable()) {
            FStop = true;
            FThread.join();
            FPeak = std::max(FPeak.load(), FSample());
        }
        return FPeak;
    }

private:
    void Run() {
        while (!FStop) {
            const double now = FSample();
            if (now > FPeak)
                FPeak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::function<double()> FSample;
    std::atomic<double> FPeak;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

struct TScan {
    long long Lines = 0;
    std::string Batch; // the archived batch file
    double Wall = 0, Cpu = 0;
    double AnonBefore = 0, AnonPeak = 0, TotalPeak = 0;
};

// The batch that a run in the installation folder `work` archived, and its
// lines, into ARun.
void FindArchivedBatch(const std::string &work, TScan &ARun) {
    for (const auto &e : fs::directory_iterator(work + "/Batch/Archive/Varnel")) {
        ARun.Batch = e.path().string();
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            ++ARun.Lines;
    }
}

// The settings of a benchmark's run in the installation folder ExeDir():
// location 1.1, log level 1, no start-up delay, the upload to the closed
// loopback port `port` (the saved log level is the running logger's).
void SaveBenchSettings(int port) {
    ApplyLogLevel(1);
    ConnectorSettings = TConnectorSettings{};
    ConnectorSettings.MerchantID = "Bench";
    ConnectorSettings.IncludedLocations = {"1.1=Y"};
    ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(port);
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    ConnectorSettings.DBConnectDelay = 0;
    SaveConfig();
}

// One ScanInventory of location 1.1 with the registry under `registry`,
// in the installation folder `work` (made anew).
TScan RunScan(const std::string &registry, const std::string &work) {
    SetRegistryRoot(registry);
    ResetRProQueryState();
    fs::remove_all(work);
    fs::create_directories(work);
    SetExeDir(work);
    SetLogDir(work + "/logs/");
    InitLogging("VarnelRPro9Service", false);
    int fd = -1;
    SaveBenchSettings(ClosedPort(fd));
    ConsoleMode = true;
    SettleSeconds = 0;
    TScan r;
    {
        TdlgConnectorLogic logic;
        logic.Enable();
        logic.tmIdle.stop();
        logic.tmProcess.stop();
        GetSession();
        // Memory that earlier runs of this benchmark freed goes back to
        // the system, so that the peak is this scan's.
        malloc_trim(0);
        ResetPeak();
        r.AnonBefore = StatusMB("RssAnon:");
        TAnonPeak anon;
        const double cpu0 = CpuSeconds();
        const auto t0 = BenchClock::now();
        logic.ScanInventory();
        r.Wall = Seconds(t0);
        r.Cpu = CpuSeconds() - cpu0;
        r.AnonPeak = anon.Stop();
        r.TotalPeak = PeakMB();
        ReleaseSession();
        logic.Disable();
    }
    close(fd);
    DoneLogging();
    FindArchivedBatch(work, r);
    return r;
}

// The service program's "-once" with the registry under `registry`, in
// the installation folder `work` (made anew, holding copies of the service
// program and the database worker, as installed), with the settings of
// RunScan: the whole run as an administrator starts it, its batch and its
// time; anonymous memory is that of the program and its workers.
TScan RunOnce(const std::string &registry, const std::string &work) {
    fs::remove_all(work);
    fs::create_directories(work);
    for (const char *program : {VARNEL_SERVICE_PROGRAM, VARNEL_DBWORKER_PROGRAM})
        fs::copy_file(program, work + "/" + fs::path(program).filename().string());
    SetExeDir(work);
    SetLogDir(work + "/logs/");
    InitLogging("bench_scan", false);
    int fd = -1;
    SaveBenchSettings(ClosedPort(fd));
    DoneLogging();
    const std::string program = work + "/VarnelRPro9Service";
    const std::string root = "-registryroot=" + registry;
    TScan r;
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = BenchClock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(program.c_str(), program.c_str(), "-once", root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    TAnonPeak anon([child = std::to_string(pid)] {
        // Until the exec the child is a copy of this process, whose pages
        // it counts as its own.
        std::string name;
        std::getline(std::ifstream("/proc/" + child + "/comm"), name);
        return name.starts_with("VarnelRPro9Ser") ? AnonWithChildren(child) : 0.0;
    });
    int status = 0;
    waitpid(pid, &status, 0);
    r.Wall = Seconds(t0);
    r.AnonPeak = anon.Stop();
    r.Cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
    close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
        throw std::runtime_error(program + " -once did not run");
    FindArchivedBatch(work, r);
    if (r.Batch.empty())
        throw std::runtime_error(program + " -once archived no batch (see " + work + "/logs)");
    return r;
}

std::string WholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct TCli {
    double Wall = 0, Cpu = 0;
};

// The fastest of repeated runs, and the slowest wall time seen (the
// machine's noise): the fastest is what the work costs when nothing else
// gets in the way.
template <typename TRun> struct TFastest {
    TRun Best;
    double Slowest = 0;
    int Runs = 0;
    void Add(const TRun &ARun) {
        if (Runs == 0 || ARun.Wall < Best.Wall)
            Best = ARun;
        Slowest = std::max(Slowest, ARun.Wall);
        ++Runs;
    }
};

// The sqlite3 program writing the inventory query as CSV: `text` is the
// statement as our SQLite backend runs it, or as the dialect adapter alone
// translates it (the plan SQLite chooses by itself); `pragmas` go before it.
TCli RunSqlite3(const std::string &db, const std::string &work, const std::string &pragmas,
                const std::string &text) {
    const std::string script = work + "/bench.sql";
    {
        std::ofstream out(script);
        out << ".output /dev/null\n"
            << pragmas << ".mode csv\n.output " << work << "/sqlite3.csv\n"
            << ".param set :sbs_no1 1\n.param set :sbs_no2 1\n.param set :sbs_no3 1\n"
               ".param set :store_no 1\n"
            << text << ";\n";
    }
    const std::string cmd = "sqlite3 -readonly " + ShellQuote(db) + " < " + ShellQuote(script);
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t = BenchClock::now();
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("sqlite3 failed");
    return {Seconds(t), CpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

// A copy of the demo registry in `dir` whose provider has the given
// values instead of the demo's.
std::string ProviderRegistry(const std::string &root, const std::string &dir,
                             const std::vector<std::pair<std::string, std::string>> &values) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(root + "/registry/HKEY_LOCAL_MACHINE.reg", dir + "/HKEY_LOCAL_MACHINE.reg");
    SetRegistryRoot(dir);
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    const std::string key = std::string("\\") + ProvidersKey + "\\" + DemoProviderName;
    reg.DeleteKey(key);
    if (!reg.OpenKey(key, true))
        throw std::runtime_error("cannot write the ODBC provider");
    for (const auto &[name, value] : values)
        reg.WriteString(name, value);
    return dir;
}

// The demo registry with a provider that reaches the demo database through
// QODBC and SQLite's ODBC driver: the data source (a connect descriptor)
// goes to an attribute the driver ignores, the database file and
// row-by-row stepping (instead of the driver reading the whole result
// first) come as added attributes.
std::string OdbcRegistry(const std::string &root, const std::string &db, const std::string &dir) {
    return ProviderRegistry(root, dir,
                            {{"Backend", "ODBC"},
                             {"Driver", "SQLite3"},
                             {"DataSourceAttribute", "Description"},
                             {"Attributes", "Database=" + db + ";StepAPI=1"},
                             {"Dialect", "SQLite"},
                             {"SeparateProcess", SeparateProcess}});
}

// The demo root `root` (1 subsidiary, 1 store, `items` items), generated
// on first use; its database file.
std::string DemoRoot(const std::string &root, int items) {
    const std::string db = root + "/rpro9.db";
    if (!fs::exists(db)) {
        const std::string cmd = ShellQuote(VARNEL_DEMO_DB_EXE) + " --root " + ShellQuote(root) +
                                " --subsidiaries 1 --stores 1 --items " + std::to_string(items);
        std::printf("generating: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("demo generation failed");
    }
    return db;
}

struct TResult {
    std::string Name;
    double DbMB = 0;
    TScan Ours, Odbc;
    TCli CliDefault, CliSame, CliIndexWalk;
    double OursSlowest = 0, CliDefaultSlowest = 0, OdbcSlowest = 0;
    int Runs = 0;
    bool OdbcSame = false;
};

TResult Measure(const std::string &name, const std::string &root, int items, bool oursOnly,
                bool odbc, bool odbcOnly, int repeat) {
    const std::string db = DemoRoot(root, items);
    const std::string work = "/tmp/varnel-bench-scan-" + name;
    TResult r;
    r.Name = name;
    r.DbMB = static_cast<double>(fs::file_size(db)) / (1024.0 * 1024.0);
    SetNowForTesting(Now()); // one sysdate for every run
    // The runs of each kind take turns, so that a slow spell of the
    // machine does not fall on one kind only.
    TFastest<TScan> ours, viaOdbc;
    TFastest<TCli> cliDefault, cliSame, cliIndexWalk;
    const std::string text = SQLiteStatementText(SQLInventoryFormA, Now());
    const std::string odbcRegistry =
        odbc ? OdbcRegistry(root, db, work + "/odbc-registry") : std::string();
    std::string batch, odbcBatch; // the batches of the last runs (each run clears its folder)
    for (int i = 0; i < repeat; ++i) {
        if (odbc) {
            const TScan run = RunScan(odbcRegistry, work + "/odbc");
            odbcBatch = WholeFile(run.Batch);
            viaOdbc.Add(run);
            if (odbcOnly)
                continue;
        }
        const TScan run = RunScan(root + "/registry", work + "/direct");
        batch = run.Batch;
        ours.Add(run);
        if (oursOnly)
            continue;
        cliDefault.Add(RunSqlite3(db, work, "", text));
        cliSame.Add(RunSqlite3(db, work,
                               "pragma mmap_size=" + std::to_string(SQLiteMapSize(db)) +
                                   ";\npragma threads=" + std::to_string(SQLiteSortThreads()) +
                                   ";\n",
                               text));
        cliIndexWalk.Add(
            RunSqlite3(db, work, "", TranslateOracleToSQLite(SQLInventoryFormA, Now())));
    }
    r.Ours = ours.Best;
    r.Ours.Batch = batch;
    r.OursSlowest = ours.Slowest;
    r.CliDefault = cliDefault.Best;
    r.CliDefaultSlowest = cliDefault.Slowest;
    r.CliSame = cliSame.Best;
    r.CliIndexWalk = cliIndexWalk.Best;
    r.Runs = repeat;
    if (odbc) {
        r.Odbc = viaOdbc.Best;
        r.OdbcSlowest = viaOdbc.Slowest;
        r.OdbcSame = !odbcOnly && odbcBatch == WholeFile(r.Ours.Batch);
    }
    SetNowForTesting(std::nullopt);
    return r;
}

void Print(const TResult &r, bool oursOnly, bool odbc, bool odbcOnly) {
    if (odbcOnly) {
        std::printf("%s items through ODBC: %lld batch lines\n", r.Name.c_str(), r.Odbc.Lines);
        std::printf("  ScanInventory through ODBC: %6.2f s (CPU %.2f s)  fastest of %d; slowest "
                    "%.2f s; anonymous %.1f MB peak\n",
                    r.Odbc.Wall, r.Odbc.Cpu, r.Runs, r.OdbcSlowest, r.Odbc.AnonPeak);
        return;
    }
    std::printf("%s items (database %.0f MB): %lld batch lines\n", r.Name.c_str(), r.DbMB,
                r.Ours.Lines);
    std::printf("  ScanInventory:              %6.2f s (CPU %.2f s)  fastest of %d; slowest %.2f s\n",
                r.Ours.Wall, r.Ours.Cpu, r.Runs, r.OursSlowest);
    if (!oursOnly) {
        std::printf("  sqlite3 CSV, default:       %6.2f s (CPU %.2f s)  ratio %.2f (target <= 1.0), "
                    "CPU ratio %.2f; slowest %.2f s\n",
                    r.CliDefault.Wall, r.CliDefault.Cpu, r.Ours.Wall / r.CliDefault.Wall,
                    r.Ours.Cpu / r.CliDefault.Cpu, r.CliDefaultSlowest);
        std::printf("  sqlite3 CSV, same settings: %6.2f s (CPU %.2f s)  ratio %.2f (target <= 1.2), "
                    "CPU ratio %.2f\n",
                    r.CliSame.Wall, r.CliSame.Cpu, r.Ours.Wall / r.CliSame.Wall,
                    r.Ours.Cpu / r.CliSame.Cpu);
        std::printf("  sqlite3 CSV, index walk:    %6.2f s (CPU %.2f s)  ratio %.2f (the plan "
                    "SQLite chooses for the plain translation)\n",
                    r.CliIndexWalk.Wall, r.CliIndexWalk.Cpu, r.Ours.Wall / r.CliIndexWalk.Wall);
        if (odbc)
            std::printf("  ScanInventory through ODBC: %6.2f s (CPU %.2f s), %.2f x the direct "
                        "path (target <= 1.5); slowest %.2f s; batch %s\n",
                        r.Odbc.Wall, r.Odbc.Cpu, r.Odbc.Wall / r.Ours.Wall, r.OdbcSlowest,
                        r.OdbcSame ? "the same" : "DIFFERENT");
    }
    std::printf("  resident: anonymous %.1f MB before, %.1f MB peak (target < 64 MB, flat); "
                "total peak %.1f MB (with the mapped database)\n",
                r.Ours.AnonBefore, r.Ours.AnonPeak, r.Ours.TotalPeak);
    if (odbc && !oursOnly)
        std::printf("  through ODBC: anonymous %.1f MB peak; total peak %.1f MB\n",
                    r.Odbc.AnonPeak, r.Odbc.TotalPeak);
}

// The networked run: the server's demo database through psqlODBC against
// psql, at each proxy delay.
struct TNetResult {
    int Delay = 0;
    TScan Ours;
    TCli Psql;
    double OursSlowest = 0, PsqlSlowest = 0;
    bool Same = false;
};

// A copy of the demo registry in `dir` whose provider reaches the server
// through the proxy on `port` with psqlODBC's streaming attributes (the
// session's data source goes to an attribute psqlODBC does not read).
std::string PostgresRegistry(const std::string &root, int port, const std::string &dir,
                             const std::string &fetchRows, int pgFetch) {
    return ProviderRegistry(root, dir,
                            {{"FetchRows", fetchRows},
                             {"SeparateProcess", SeparateProcess},
                             {"Backend", "ODBC"},
                             {"Driver", PsqlOdbcInst::DriverName},
                             {"DataSourceAttribute", "Description"},
                             {"Dialect", "PostgreSQL"},
                             {"Attributes", "Servername=127.0.0.1;Port=" + std::to_string(port) +
                                                ";Database=rpro;UseDeclareFetch=1;Fetch=" +
                                                std::to_string(pgFetch)}});
}

// psql writing the inventory statement, as our backend sends it to the
// server, as CSV to a file, through the proxy on `port`.
TCli RunPsql(int port, const std::string &work) {
    const std::string script = work + "/bench.psql";
    {
        std::ofstream out(script);
        out << "\\set sbs_no1 1\n\\set sbs_no2 1\n\\set sbs_no3 1\n\\set store_no 1\n"
            << PostgreSQLStatementText(SQLInventoryFormA) << ";\n";
    }
    const std::string cmd = "PGPASSWORD=reason psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                            std::to_string(port) + " -U reason -d rpro --csv -f " +
                            ShellQuote(script) + " -o " + ShellQuote(work + "/psql.csv");
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t = BenchClock::now();
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("psql failed");
    return {Seconds(t), CpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

std::vector<TNetResult> MeasureNetwork(const std::string &root, int items,
                                       const std::vector<int> &delays, int repeat,
                                       const std::string &fetchRows, int pgFetch) {
    const std::string db = DemoRoot(root, items);
    const std::string work = "/tmp/varnel-bench-scan-net";
    fs::create_directories(work);
    SetNowForTesting(Now());
    const TScan direct = RunScan(root + "/registry", work + "/direct");
    const std::string directBatch = WholeFile(direct.Batch);
    std::printf("starting PostgreSQL 15 and loading %s\n", db.c_str());
    const auto t0 = BenchClock::now();
    PostgresServer server;
    server.CreateDatabase("rpro", "reason", "reason");
    server.LoadSQLite(db, "rpro", "reason");
    std::printf("loaded in %.1f s\n", Seconds(t0));
    FaultProxy proxy(server.Port());
    const std::string registry = PostgresRegistry(root, proxy.Port(), work + "/pg-registry", fetchRows, pgFetch);
    std::vector<TNetResult> results;
    for (const int delay : delays) {
        proxy.Command("latency " + std::to_string(delay));
        TFastest<TScan> ours;
        TFastest<TCli> cli;
        TNetResult r;
        r.Delay = delay;
        r.Same = true;
        for (int i = 0; i < repeat; ++i) {
            const TScan run = RunOnce(registry, work + "/pg");
            r.Same = r.Same && WholeFile(run.Batch) == directBatch;
            ours.Add(run);
            cli.Add(RunPsql(proxy.Port(), work));
        }
        r.Ours = ours.Best;
        r.OursSlowest = ours.Slowest;
        r.Psql = cli.Best;
        r.PsqlSlowest = cli.Slowest;
        results.push_back(r);
    }
    SetNowForTesting(std::nullopt);
    return results;
}

void PrintNetwork(const std::vector<TNetResult> &results, int items, int repeat, int pgFetch) {
    std::printf("PostgreSQL 15 through psqlODBC (UseDeclareFetch=1;Fetch=%d), %d items, "
                "fastest of %d, runs taking turns:\n",
                pgFetch, items, repeat);
    for (const TNetResult &r : results) {
        std::printf("  round trip +%d ms: -once %6.2f s (CPU %.2f s; slowest %.2f s), psql --csv "
                    "%6.2f s (slowest %.2f s), ratio %.2f (target <= 1.5); %lld lines, batch %s; "
                    "anonymous %.1f MB peak (target <= 64 MB)\n",
                    r.Delay, r.Ours.Wall, r.Ours.Cpu, r.OursSlowest, r.Psql.Wall, r.PsqlSlowest,
                    r.Ours.Wall / r.Psql.Wall, r.Ours.Lines,
                    r.Same ? "that of the direct path" : "DIFFERENT", r.Ours.AnonPeak);
        if (r.Delay != results.front().Delay)
            std::printf("    against +%d ms: ours x%.2f (target <= 1.2), psql x%.2f\n",
                        results.front().Delay, r.Ours.Wall / results.front().Ours.Wall,
                        r.Psql.Wall / results.front().Psql.Wall);
    }
}

// unixODBC reads its configuration once per process: the private
// odbcinst.ini is in place before the first ODBC call.
void UsePrivateOdbcInst(const std::string &dir) {
    fs::create_directories(dir);
    std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver = " << SQLiteODBCDriver << "\n\n["
                                         << PsqlOdbcInst::DriverName
                                         << "]\nDriver = " << PsqlOdbcInst::DriverFile << "\n";
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
}

} // namespace

int main(int argc, char **argv) {
    std::string root1m = "/tmp/varnel-bench-1m";
    std::string root100k = "/tmp/varnel-bench-100k";
    std::string sizes = "100k,1m";
    bool oursOnly = false, odbc = true, odbcOnly = false, network = false, inProcess = false;
    int repeat = 3, netItems = 300000;
    std::string rootNet = "/tmp/varnel-bench-300k";
    std::string fetchRows; // the provider's FetchRows: its default when empty
    int pgFetch = 10000;   // psqlODBC's Fetch
    std::vector<int> delays = {0, 1, 5};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--root-1m" && hasValue)
            root1m = argv[++i];
        else if (a == "--root-100k" && hasValue)
            root100k = argv[++i];
        else if (a == "--sizes" && hasValue)
            sizes = argv[++i];
        else if (a == "--ours-only")
            oursOnly = true;
        else if (a == "--no-odbc")
            odbc = false;
        else if (a == "--odbc-only")
            odbcOnly = true;
        else if (a == "--in-process")
            inProcess = true;
        else if (a == "--repeat" && hasValue && std::atoi(argv[i + 1]) > 0)
            repeat = std::atoi(argv[++i]);
        else if (a == "--network")
            network = true;
        else if (a == "--net-items" && hasValue && std::atoi(argv[i + 1]) > 0)
            netItems = std::atoi(argv[++i]);
        else if (a == "--pg-fetch" && hasValue && std::atoi(argv[i + 1]) > 0)
            pgFetch = std::atoi(argv[++i]);
        else if (a == "--fetch-rows" && hasValue)
            fetchRows = argv[++i];
        else if (a == "--root-net" && hasValue)
            rootNet = argv[++i];
        else if (a == "--delays" && hasValue) {
            delays.clear();
            std::istringstream list(argv[++i]);
            for (std::string d; std::getline(list, d, ',');)
                delays.push_back(std::atoi(d.c_str()));
        } else {
            std::fprintf(stderr, "usage: bench_scan [--sizes 100k,1m] [--root-100k DIR] "
                                 "[--root-1m DIR] [--ours-only] [--odbc-only] [--no-odbc] "
                                 "[--in-process] [--repeat N] [--network] [--net-items N] [--root-net DIR] [--delays 0,1,5] "
                                 "[--fetch-rows N] [--pg-fetch N]\n");
            return 2;
        }
    }
    if (network && (!PostgresServer::Installed() || !PsqlOdbcInst::Installed())) {
        std::fprintf(stderr, "bench_scan: --network needs postgresql-15 and odbc-postgresql\n");
        return 1;
    }
    if ((odbc && !oursOnly) || network) {
        if (!fs::exists(SQLiteODBCDriver)) {
            std::fprintf(stderr, "bench_scan: %s missing (install libsqliteodbc, or --no-odbc)\n",
                         SQLiteODBCDriver);
            return 1;
        }
        UsePrivateOdbcInst("/tmp/varnel-bench-scan-odbcinst");
    }
    if (odbcOnly && (oursOnly || !odbc)) {
        std::fprintf(stderr, "bench_scan: --odbc-only goes with neither --ours-only nor --no-odbc\n");
        return 2;
    }
    // The installed service runs an ODBC driver in the database worker
    // beside it; --in-process keeps the driver in the scan's own process.
    SeparateProcess = inProcess ? "0" : "1";
    SetDatabaseWorkerProgram(VARNEL_DBWORKER_PROGRAM);
    QCoreApplication app(argc, argv);
    try {
        std::vector<TResult> results;
        if (sizes.find("100k") != std::string::npos)
            results.push_back(Measure("100k", root100k, 100000, oursOnly, odbc && !oursOnly, odbcOnly, repeat));
        if (sizes.find("1m") != std::string::npos)
            results.push_back(Measure("1m", root1m, 1000000, oursOnly, odbc && !oursOnly, odbcOnly, repeat));
        std::vector<TNetResult> net;
        if (network)
            net = MeasureNetwork(rootNet, netItems, delays, repeat, fetchRows, pgFetch);
        for (const TResult &r : results)
            Print(r, oursOnly, odbc, odbcOnly);
        if (network)
            PrintNetwork(net, netItems, repeat, pgFetch);
        if (results.size() == 2 && !odbcOnly)
            std::printf("growth 100k -> 1M: time x%.2f (CPU x%.2f) for lines x%.2f "
                        "(target <= x10.5)\n",
                        results[1].Ours.Wall / results[0].Ours.Wall,
                        results[1].Ours.Cpu / results[0].Ours.Cpu,
                        static_cast<double>(results[1].Ours.Lines) /
                            static_cast<double>(results[0].Ours.Lines));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_scan: %s\n", e.what());
        return 1;
    }
}
