// The inventory query of one location read forward through TVarnelDataset,
// against the same translated statement run by the sqlite3 program into
// /dev/null, in one run. Prints both times, their ratio and the peak
// resident memory of our read.
//
//   bench_rpro_inventory [--root DIR] [--items N]
//
// The demo root (default /tmp/varnel-bench-1m, 1 subsidiary, 1 store,
// 1,000,000 items) is generated on first use with varnel_demo_db.
#include "uHVDateTime.h"
#include "uHVRegistry.h"
#include "uVarnelOraDialect.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include "BenchSupport.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Runs the demo root's inventory query twice on one database: first read forward through the
// dataset with time and peak memory, then as the sqlite3 program runs the translated text of that
// same statement.
int main(int argc, char **argv) {
    std::string root = "/tmp/varnel-bench-1m";
    int items = 1000000;
    // Options are read in pairs, so a trailing option without a value is ignored and an unknown
    // name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--root")
            root = argv[i + 1];
        else if (a == "--items")
            items = std::atoi(argv[i + 1]);
    }
    QCoreApplication app(argc, argv);
    const std::string db = root + "/rpro9.db";
    // A root is generated only when rpro9.db is missing, so an existing root keeps its own item
    // count whatever --items says.
    if (!std::filesystem::exists(db)) {
        const std::string cmd = ShellQuote(VARNEL_DEMO_DB_EXE) + " --root " + ShellQuote(root) +
                                " --subsidiaries 1 --stores 1 --items " + std::to_string(items);
        std::printf("generating: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0)
            return 1;
    }
    SetRegistryRoot(root + "/registry");
    // Pinning Now makes the dataset's statement and the translation given to sqlite3 below use the
    // same sysdate.
    SetNowForTesting(Now()); // one sysdate for both runs

    try {
        // These calls run before ResetPeak and t0, so their time and memory stay outside the
        // measured read.
        GetSession();
        DoesLocalUPCExist(*RProConnection());
        std::string schema, build;
        GetRProVersion(*RProConnection(), schema, build);

        // After the reset, VmHWM starts from the current resident size, so `before` is the
        // baseline and later readings are peaks reached during the read.
        ResetPeak();
        const double before = PeakMB();
        auto t0 = BenchClock::now();
        auto q = OpenQueryOnInventory(*RProConnection(), 1, 1, 0);
        // The open is timed separately but is also included in `ours`, which runs from the same
        // t0.
        const double openSecs = Seconds(t0);
        const char *names[] = {"item_sid", "store_code", "upc",          "local_upc", "desc1",
                               "desc2",    "ohqty",      "committedqty", "availqty"};
        int idx[9];
        // Indexes are looked up once, so the row loop does no lookup by name.
        for (int i = 0; i < 9; ++i)
            idx[i] = q->FieldIndex(names[i]);
        long long rows = 0;
        double checksum = 0;
        std::size_t textBytes = 0;
        double peakAt100k = 0;
        // Converting every field each row, six as text and three as numbers, makes the read touch
        // each value the sqlite3 program also prints.
        for (; !q->Eof(); q->Next()) {
            for (int i = 0; i < 6; ++i)
                textBytes += q->FieldByIndex(idx[i]).toString().size();
            for (int i = 6; i < 9; ++i)
                checksum += q->FieldByIndex(idx[i]).toDouble();
            // peakAt100k stays 0 when the query returns fewer than 100,000 rows.
            if (++rows == 100000)
                peakAt100k = PeakMB();
        }
        const double ours = Seconds(t0);
        const double peak = PeakMB();
        // The statement text is copied before q is released.
        const std::string sql = q->SQL();
        q.reset();
        ReleaseSession();

        // The same statement as SQLite runs it for us, through sqlite3.
        const std::string script = root + "/bench.sql";
        {
            std::ofstream out(script);
            out << ".param set :sbs_no1 1\n.param set :sbs_no2 1\n.param set :sbs_no3 1\n"
                   ".param set :store_no 1\n"
                << TranslateOracleToSQLite(sql, Now()) << ";\n";
        }
        const std::string cmd =
            "sqlite3 -readonly " + ShellQuote(db) + " < " + ShellQuote(script) + " > /dev/null";
        auto t1 = BenchClock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "sqlite3 failed\n");
            return 1;
        }
        const double cli = Seconds(t1);

        std::printf("build %s, %lld rows (checksum %.0f, %zu text chars)\n", build.c_str(), rows,
                    checksum, textBytes);
        std::printf("TVarnelDataset: %.2f s (open %.2f s)\n", ours, openSecs);
        std::printf("sqlite3 CLI:    %.2f s\n", cli);
        // A ratio above 1 means the dataset was slower, for example 2.6 s against 2.0 s gives
        // 1.30, exactly at the target.
        std::printf("ratio:          %.2f (target <= 1.3)\n", ours / cli);
        std::printf("peak resident:  %.1f MB before the query, %.1f MB after 100k rows, %.1f MB "
                    "at the end (target: flat, < 64 MB)\n",
                    before, peakAt100k, peak);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_rpro_inventory: %s\n", e.what());
        return 1;
    }
}
