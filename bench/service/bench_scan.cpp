// A whole scan of one location into the batch file, against the sqlite3
// program writing the same translated inventory query as CSV, in one run.
// Prints both times, their ratio and our peak resident memory, for
// 1,000,000 items and for 100,000 (to show the cost grows linearly).
//
//   bench_scan [--root-1m DIR] [--root-100k DIR]
//
// The demo roots (1 subsidiary, 1 store) are generated on first use with
// varnel_demo_db. The upload goes to a closed loopback port, so it fails at
// once and the time is the scan's.
#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uVarnelOraDialect.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include "BenchSupport.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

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

struct TResult {
    long long Lines = 0;
    double Ours = 0, Cli = 0, Peak = 0, PeakBefore = 0;
};

TResult Measure(const std::string &root, int items, const std::string &work) {
    const std::string db = root + "/rpro9.db";
    if (!std::filesystem::exists(db)) {
        const std::string cmd = ShellQuote(VARNEL_DEMO_DB_EXE) + " --root " + ShellQuote(root) +
                                " --subsidiaries 1 --stores 1 --items " + std::to_string(items);
        std::printf("generating: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("demo generation failed");
    }
    SetRegistryRoot(root + "/registry");
    ResetRProQueryState();
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    SetExeDir(work);
    SetLogDir(work + "/logs/");
    InitLogging("VarnelRPro9Service", false);
    ApplyLogLevel(1);
    int fd = -1;
    const int port = ClosedPort(fd);
    ConnectorSettings = TConnectorSettings{};
    ConnectorSettings.MerchantID = "Bench";
    ConnectorSettings.IncludedLocations = {"1.1=Y"};
    ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(port);
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    SaveConfig();
    ConsoleMode = true;
    SettleSeconds = 0;
    TResult r;
    {
        TdlgConnectorLogic logic;
        logic.Enable();
        logic.tmIdle.stop();
        logic.tmProcess.stop();
        SetNowForTesting(Now()); // one sysdate for both runs
        GetSession();
        ResetPeak();
        r.PeakBefore = PeakMB();
        const auto t0 = BenchClock::now();
        logic.ScanInventory();
        r.Ours = Seconds(t0);
        r.Peak = PeakMB();
        ReleaseSession();
        logic.Disable();
    }
    close(fd);
    DoneLogging();
    // The archived batch holds the lines.
    for (const auto &e : std::filesystem::directory_iterator(work + "/Batch/Archive/Varnel")) {
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line))
            ++r.Lines;
    }
    const std::string script = work + "/bench.sql";
    {
        std::ofstream out(script);
        out << ".mode csv\n.output " << work << "/sqlite3.csv\n"
            << ".param set :sbs_no1 1\n.param set :sbs_no2 1\n.param set :sbs_no3 1\n"
               ".param set :store_no 1\n"
            << TranslateOracleToSQLite(SQLInventoryFormA, Now()) << ";\n";
    }
    const std::string cmd = "sqlite3 -readonly " + ShellQuote(db) + " < " + ShellQuote(script);
    const auto t1 = BenchClock::now();
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("sqlite3 failed");
    r.Cli = Seconds(t1);
    SetNowForTesting(std::nullopt);
    return r;
}

} // namespace

int main(int argc, char **argv) {
    std::string root1m = "/tmp/varnel-bench-1m";
    std::string root100k = "/tmp/varnel-bench-100k";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--root-1m")
            root1m = argv[i + 1];
        else if (a == "--root-100k")
            root100k = argv[i + 1];
    }
    QCoreApplication app(argc, argv);
    try {
        const TResult small = Measure(root100k, 100000, "/tmp/varnel-bench-scan-100k");
        const TResult big = Measure(root1m, 1000000, "/tmp/varnel-bench-scan-1m");
        for (const auto &[name, r] : {std::pair{"100k items", small}, {"1M items", big}}) {
            std::printf("%s: %lld batch lines\n", name, r.Lines);
            std::printf("  ScanInventory: %.2f s\n", r.Ours);
            std::printf("  sqlite3 CSV:   %.2f s\n", r.Cli);
            std::printf("  ratio:         %.2f (target <= 1.5)\n", r.Ours / r.Cli);
            std::printf("  peak resident: %.1f MB before the scan, %.1f MB after (target < 64 MB)\n",
                        r.PeakBefore, r.Peak);
        }
        std::printf("growth 100k -> 1M: time x%.1f for lines x%.1f\n", big.Ours / small.Ours,
                    static_cast<double>(big.Lines) / static_cast<double>(small.Lines));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_scan: %s\n", e.what());
        return 1;
    }
}
