// The metrics file for central monitoring: its text, its safe replacement
// in a folder, the file at start, and Debian's real node exporter serving
// the metrics of a delivered and an undelivered run of the real program,
// value for value as the run history has them.
#include "ScanTestSupport.h"

#include "ProgramRun.h"
#include "uHVRegistry.h"
#include "uHVRunLock.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"
#include "uHVVersion.h"
#include "uHVWinServicesUtils.h"
#include "uVarnelMetrics.h"

#include <QDateTime>

#include <cmath>
#include <functional>
#include <thread>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace {

// "name{labels}" -> value of every sample line of a text in the Prometheus
// format; the HELP and TYPE lines by metric name.
struct TScrape {
    // The key is the whole text before the value's last space, label block included as written, so
    // a lookup matches only if label names, their order and their escaping are spelled exactly as
    // on the page; a repeated key keeps the later value.
    std::map<std::string, double> Samples;
    // One entry per TYPE line, keyed by metric family name, so its size counts families; labelled
    // series such as items share a single entry.
    std::map<std::string, std::string> Types;
    // Only counted, not read: each family is expected to carry exactly one HELP line.
    int HelpLines = 0;
};

// Splits the text on '\n' and sorts each line into a TYPE entry, a HELP count, a sample, or
// nothing for other comments and empty lines.
TScrape ParseExposition(const std::string &text) {
    TScrape scrape;
    std::size_t p = 0;
    while (p < text.size()) {
        // A last line without a trailing newline still ends at text.size(), so it is parsed too.
        std::size_t n = text.find('\n', p);
        if (n == std::string::npos)
            n = text.size();
        const std::string line = text.substr(p, n - p);
        // Steps past the newline; for the last line p becomes size()+1, which ends the loop.
        p = n + 1;
        // rfind with position 0 only tests the prefix, so this is a starts-with check.
        if (line.rfind("# TYPE ", 0) == 0) {
            // The name runs from offset 7 to the next space: "# TYPE varnel_connector_items gauge"
            // gives "varnel_connector_items" -> "gauge".
            const auto space = line.find(' ', 7);
            scrape.Types[line.substr(7, space - 7)] = line.substr(space + 1);
        } else if (line.rfind("# HELP ", 0) == 0) {
            ++scrape.HelpLines;
        } else if (!line.empty() && line[0] != '#') {
            // Splitting at the last space keeps label values that contain spaces, such as
            // merchant="Acme Store #1", inside the key.
            const auto space = line.rfind(' ');
            // strtod reads from just after that space to the end of the line, so "120" gives
            // 120.0.
            scrape.Samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
        }
    }
    return scrape;
}

// Turns a TDateTime into Unix seconds the way the metrics text must state them, so expected
// timestamps are derived independently of the metrics code's own conversion.
double UnixTime(TDateTime value) {
    // Through the history's own ISO text: local time with its offset.
    const QDateTime parsed =
        QDateTime::fromString(QString::fromStdString(RunTimeText(value)), Qt::ISODateWithMs);
    // Dividing by 1000.0 keeps the milliseconds as a fraction, e.g. 1500 ms gives 1.5; the 0.0005
    // tolerances below rest on this millisecond resolution.
    return static_cast<double>(parsed.toMSecsSinceEpoch()) / 1000.0;
}

// Debian's node exporter serving the textfile folder `dir` on a free
// loopback port, until the object goes.
class NodeExporter {
public:
    // Members are initialised in declaration order, so FPort is set before FProcess uses it in its
    // argument list and as its port; only the textfile collector runs, so the page holds the
    // folder's metrics plus the exporter's own textfile samples.
    NodeExporter(const std::string &dir, const TempDir &work)
        : FPort(FreeLoopbackPort()), FWork(work),
          FProcess({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                    "--collector.textfile", "--collector.textfile.directory=" + dir,
                    "--web.listen-address=127.0.0.1:" + std::to_string(FPort)},
                   work.File("exporter.log"), FPort) {}
    // The page it serves now ("" when curl failed, which is a failure).
    std::string Scrape() const {
        // -f makes curl exit non-zero on an HTTP error status, and the page goes to the work
        // folder's "scrape" file, overwritten on each call.
        const int code = RunCommand(
            {"/usr/bin/curl", "-sf", "http://127.0.0.1:" + std::to_string(FPort) + "/metrics"},
            "", FWork.File("scrape"));
        // EXPECT rather than ASSERT, since this function returns a value; the failure is recorded
        // and the caller then parses an empty page with no samples.
        EXPECT_EQ(code, 0);
        // Reads the file only on success, so a stale page from an earlier scrape is never
        // returned.
        return code == 0 ? ReadWholeFile(FWork.File("scrape")) : std::string();
    }

private:
    // Must stay declared before FProcess, whose initialiser reads it.
    int FPort;
    // A reference: the TempDir passed in must outlive this object.
    const TempDir &FWork;
    // Declared last, so it is destroyed first, before the port and the reference it was built
    // from.
    ChildProcess FProcess;
};

// Sets a variable for the scope of the object, replacing any value it had; on destruction the
// variable is removed, not put back to an earlier value.
class EnvVar {
public:
    EnvVar(const char *name, const std::string &value) : FName(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() { ::unsetenv(FName); }

private:
    // Only the pointer is kept, so the name passed in must stay alive until the destructor has
    // run.
    const char *FName;
};

// Builds the facts by hand and checks every sample, type and HELP line of the produced text.
TEST(MetricsText, ValuesLabelsAndEscaping) {
    TMetricsFacts facts;
    TRunRecord delivered;
    // TDateTime counts days, so seconds are added as fractions of a day: 2.5 / 86400 is 2.5
    // seconds.
    delivered.Start = EncodeDateTime(2026, 12, 16, 9, 0, 0);
    delivered.End = delivered.Start + 2.5 / 86400;
    delivered.Delivered = true;
    // The copy keeps delivered's Start, so the retry shares its start time and differs only in
    // Retry and End.
    TRunRecord retry = delivered; // a later delivering retry of an earlier run
    retry.Retry = 2;
    // Ends at 9:30, before last ends, yet the expected last success is this End and the last run
    // stays last's.
    retry.End = EncodeDateTime(2026, 12, 16, 9, 30, 0);
    TRunRecord last;
    last.Start = EncodeDateTime(2026, 12, 16, 10, 0, 0);
    last.End = last.Start + 61.25 / 86400;
    // The expected items are the sums over both locations: processed 100 + 20 = 120, skipped 2 + 1
    // = 3, zero 7 + 0 = 7.
    last.Locations = {{1, 1, 100, 2, 7}, {1, 2, 20, 1, 0}};
    last.BatchBytes = 4711;
    facts.History = {delivered, last, retry};
    facts.Scheduled = true;
    // The three counts come back, in this order, as runs_total for delivered, not_delivered and
    // failed.
    facts.Runs = {3, 1, 2};
    facts.RetryPending = true;
    facts.NextRun = EncodeDateTime(2026, 12, 16, 11, 0, 0);
    facts.Version = "1.0.0.1";
    facts.Merchant = "Acme \"North\"\\1\nx";
    facts.Transport = "sftp";
    const std::string text = ConnectorMetricsText(facts);
    const TScrape scrape = ParseExposition(text);
    // 16 samples from 11 families: items and runs_total carry three labelled series each.
    const std::map<std::string, double> expected{
        {"varnel_connector_last_run_timestamp_seconds", UnixTime(last.End)},
        {"varnel_connector_last_success_timestamp_seconds", UnixTime(retry.End)},
        {"varnel_connector_last_run_success", 0},
        {"varnel_connector_last_run_duration_seconds", 61.25},
        {"varnel_connector_items{kind=\"processed\"}", 120},
        {"varnel_connector_items{kind=\"skipped\"}", 3},
        {"varnel_connector_items{kind=\"zero\"}", 7},
        {"varnel_connector_batch_bytes", 4711},
        {"varnel_connector_consecutive_failures", 1},
        {"varnel_connector_delivery_retry_pending", 1},
        {"varnel_connector_next_run_timestamp_seconds", UnixTime(facts.NextRun)},
        {"varnel_connector_runs_total{result=\"delivered\"}", 3},
        {"varnel_connector_runs_total{result=\"not_delivered\"}", 1},
        {"varnel_connector_runs_total{result=\"failed\"}", 2},
        {"varnel_connector_info{version=\"1.0.0.1\",merchant=\"Acme \\\"North\\\"\\\\1\\nx\","
         "transport=\"sftp\"}",
         1},
    };
    // The exact count also proves nothing beyond the expected samples is written.
    ASSERT_EQ(scrape.Samples.size(), expected.size()) << text;
    for (const auto &[name, value] : expected) {
        ASSERT_EQ(scrape.Samples.count(name), 1u) << name << "\n" << text;
        // Half a millisecond, matching UnixTime's resolution.
        EXPECT_NEAR(scrape.Samples.at(name), value, 0.0005) << name;
    }
    // Counting the families of the expected map gives 11.
    EXPECT_EQ(scrape.Types.size(), 11u);
    EXPECT_EQ(scrape.HelpLines, 11);
    EXPECT_EQ(scrape.Types.at("varnel_connector_runs_total"), "counter");
    EXPECT_EQ(scrape.Types.at("varnel_connector_items"), "gauge");

    // A retry that delivered the last run's batch: the run's batch was
    // delivered, as -status says; a Push Last after it is no run.
    last.Archive = retry.Archive = "Batch/Archive/Varnel/M-20261216-100000.csv";
    // A copy of the retry, so it shares the same Archive and Start.
    TRunRecord push = retry;
    push.Kind = TRunKind::rkPushLast;
    push.Retry = 0;
    push.Delivered = false;
    // Ends after every other record, yet the last run timestamp below stays last.End.
    push.End = EncodeDateTime(2026, 12, 16, 10, 45, 0);
    facts.History = {delivered, last, retry, push};
    const TScrape retried = ParseExposition(ConnectorMetricsText(facts));
    // Last's batch went out through the retry, so the last run succeeded and no failures run on.
    EXPECT_EQ(retried.Samples.at("varnel_connector_last_run_success"), 1);
    EXPECT_EQ(retried.Samples.at("varnel_connector_consecutive_failures"), 0);
    EXPECT_NEAR(retried.Samples.at("varnel_connector_last_run_timestamp_seconds"),
                UnixTime(last.End), 0.0005);
    EXPECT_NEAR(retried.Samples.at("varnel_connector_last_success_timestamp_seconds"),
                UnixTime(retry.End), 0.0005);

    // Written by "-once" (no scheduled instance): no counters, no next run.
    facts.Scheduled = false;
    const TScrape once = ParseExposition(ConnectorMetricsText(facts));
    // Leaves 9 families: neither runs_total nor next_run appears.
    EXPECT_EQ(once.Types.count("varnel_connector_runs_total"), 0u);
    EXPECT_EQ(once.Types.count("varnel_connector_next_run_timestamp_seconds"), 0u);
    // Still 1, from the same history as the retried case above.
    EXPECT_EQ(once.Samples.at("varnel_connector_last_run_success"), 1);

    // Without a recorded run: zeros, the info still there.
    const TScrape empty = ParseExposition(ConnectorMetricsText(TMetricsFacts{}));
    // Zero, not an absent sample: the timestamps are written even with no run.
    EXPECT_EQ(empty.Samples.at("varnel_connector_last_success_timestamp_seconds"), 0);
    EXPECT_EQ(empty.Samples.at("varnel_connector_last_run_timestamp_seconds"), 0);
    EXPECT_EQ(empty.Samples.at("varnel_connector_items{kind=\"processed\"}"), 0);
}

// Each kind of entry already at the target name must end up as a fresh regular file, with the
// link's target left as it was.
TEST(ReplaceFileInFolder, ReplacesLinksAndSpecialFilesWithoutOpeningThem) {
    TempDir dir, outside;
    const std::string target = outside.File("precious");
    WriteWholeFile(target, "keep");
    const std::string name = "varnel_connector.prom";
    const std::string path = dir.File(name);
    for (const char *what : {"symlink", "fifo", "file"}) {
        SCOPED_TRACE(what);
        // Clears what the previous round left; the first round finds nothing there, which remove
        // accepts.
        std::filesystem::remove(path);
        if (std::string(what) == "symlink")
            std::filesystem::create_symlink(target, path);
        else if (std::string(what) == "fifo")
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); // opening it would block
        else
            WriteWholeFile(path, "old");
        // Same call for every kind; any exception here fails the test directly.
        ReplaceFileInFolder(dir.Path(), name, "new\n", 0644);
        struct stat st {};
        // lstat, not stat: a link still at the path would show up as a link rather than as its
        // target.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask keeps the permission and special bits and drops the file type bits.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadWholeFile(path), "new\n");
        // The target outside still reads "keep", so the link was not written through.
        EXPECT_EQ(ReadWholeFile(target), "keep");
        std::vector<std::string> entries;
        for (const auto &e : std::filesystem::directory_iterator(dir.Path()))
            entries.push_back(e.path().filename().string());
        // A listing of exactly the one name also shows no fifo or temporary file was left.
        EXPECT_EQ(entries, std::vector<std::string>{name}) << "no temporary file is left";
    }
    // A folder that is not there is a failure that names it.
    try {
        // The folder does not exist, so the replacement must fail.
        ReplaceFileInFolder(dir.Path() + "missing", name, "x", 0644);
        FAIL() << "no failure";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(dir.Path() + "missing"), std::string::npos);
    }
}

// 120 plain items plus one skipped and one zero-stock item, so every items kind the metrics count
// is non-zero in a run.
class MetricsRun : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Db->AddItems(120);
        Db->AddItem(2, {900, "U,900", std::nullopt, "Bad UPC", std::nullopt, 1}); // skipped
        Db->AddItem(2, {901, "Z901", std::nullopt, "None left", std::nullopt, 0}); // zero
    }
    // The metrics file as the program names it inside MetricsDir.
    std::string MetricsFile() const { return MetricsDir.File(MetricsFileName); }

    // A folder of its own, apart from the installation's Dir.
    TempDir MetricsDir;
};

// Without the variable set no file appears; with it, Ready alone writes the file before any run.
TEST_F(MetricsRun, WrittenAtStartAndNotWithoutTheVariable) {
    FtpServer ftp;
    {
        Ready(ftp);
        EXPECT_FALSE(std::filesystem::exists(MetricsFile()));
        Logic->Disable();
    }
    // Set only from here to the end of the test, then removed.
    EnvVar env(MetricsDirVariable, MetricsDir.Path());
    Ready(ftp);
    // Ready has run no scan, so the file comes from start-up alone.
    ASSERT_TRUE(std::filesystem::exists(MetricsFile()));
    const TScrape scrape = ParseExposition(ReadWholeFile(MetricsFile()));
    // 0 because no run is recorded yet.
    EXPECT_EQ(scrape.Samples.at("varnel_connector_last_run_timestamp_seconds"), 0);
    EXPECT_EQ(scrape.Samples.at("varnel_connector_delivery_retry_pending"), 0);
    // Merchant and transport come from the fixture's settings, the version from the program file
    // itself.
    EXPECT_EQ(scrape.Samples.count("varnel_connector_info{version=\"" +
                                   FileVersionText(ProgramFilePath()) +
                                   "\",merchant=\"Acme Store #1\",transport=\"ftp\"}"),
              1u)
        << ReadWholeFile(MetricsFile());
}

// The real program runs -once three times; the exporter's page must match the run history.
TEST_F(MetricsRun, NodeExporterServesTheRunsAsTheHistoryHasThem) {
    const std::string program = Dir.Path() + "VarnelRPro9Service";
    std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, program);
    // Replaces all permissions with owner read, write and execute only.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SetNowForTesting(std::nullopt);
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    ConnectorSettings.FTPUserName = ftp.User();
    ConnectorSettings.FTPPassword = ftp.Password();
    SaveConfig();
    // Each run is a separate process in Dir, with the metrics folder passed in its environment;
    // only the exit code is returned.
    const auto once = [&] {
        const TProgramRun run = RunProgramApart(
            Dir,
            {program, "-once", "-registryroot=" + Dir.Path() + "demo/registry",
             "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port())},
            "", "VARNEL_METRICS_DIR=" + ShellQuote(MetricsDir.Path()));
        return run.Code;
    };
    // A run that finds another one holding the installation's run lock
    // does not run: it is counted as no result.
    {
        std::filesystem::create_directories(Dir.Path() + "Batch");
        TRunLock other(Dir.Path() + "Batch");
        ASSERT_TRUE(other.TryAcquire());
        // Exit code 2 is how this run reports that the lock was held.
        ASSERT_EQ(once(), 2) << ReadWholeFile(Dir.File("err"));
        const TScrape locked = ParseExposition(ReadWholeFile(MetricsDir.File(MetricsFileName)));
        // -once without a scheduled instance writes no counters.
        EXPECT_EQ(locked.Types.count("varnel_connector_runs_total"), 0u);
        // 0: the locked run leaves no recorded run behind.
        EXPECT_EQ(locked.Samples.at("varnel_connector_last_run_timestamp_seconds"), 0);
        // Removed so that the history below holds exactly the two runs that follow.
        std::filesystem::remove(RunHistoryPath());
    }
    // Delivers to the FTP server, exit code 0.
    ASSERT_EQ(once(), 0) << ReadWholeFile(Dir.File("err"));
    ConnectorSettings.FTPPassword = "wrong";
    SaveConfig();
    // The wrong password makes this run fail to deliver, exit code 1.
    ASSERT_EQ(once(), 1) << ReadWholeFile(Dir.File("err"));

    // Started only after the runs, so its first scrape serves the final file.
    const NodeExporter exporter(MetricsDir.Path(), Dir);
    const std::string scraped = exporter.Scrape();
    const TScrape scrape = ParseExposition(scraped);

    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 2u);
    // The history is oldest first: the delivering run, then the failed one.
    const TRunRecord &good = history[0], &bad = history[1];
    ASSERT_TRUE(good.Delivered);
    ASSERT_FALSE(bad.Delivered);
    const std::map<std::string, double> expected{
        {"varnel_connector_last_run_timestamp_seconds", UnixTime(bad.End)},
        {"varnel_connector_last_success_timestamp_seconds", UnixTime(good.End)},
        {"varnel_connector_last_run_success", 0},
        {"varnel_connector_last_run_duration_seconds", (bad.End - bad.Start) * 86400},
        {"varnel_connector_items{kind=\"processed\"}", static_cast<double>(bad.Processed())},
        {"varnel_connector_items{kind=\"skipped\"}", static_cast<double>(bad.Locations.at(0).Skipped)},
        {"varnel_connector_items{kind=\"zero\"}", static_cast<double>(bad.Locations.at(0).Zero)},
        {"varnel_connector_batch_bytes", static_cast<double>(bad.BatchBytes)},
        {"varnel_connector_delivery_retry_pending", 0}, // -once tries once
        {"varnel_connector_consecutive_failures", 1},
        {"varnel_connector_info{merchant=\"Acme Store #1\",transport=\"ftp\",version=\"" +
             FileVersionText(program) + "\"}",
         1},
        {"node_textfile_scrape_error", 0},
    };
    for (const auto &[name, value] : expected) {
        ASSERT_EQ(scrape.Samples.count(name), 1u) << name << "\n" << scraped;
        // 1.5 milliseconds of tolerance on each value.
        EXPECT_NEAR(scrape.Samples.at(name), value, 0.0015) << name;
    }
    // The comparison means something: the run had items of each kind but zero.
    EXPECT_GE(bad.Processed(), 120);
    EXPECT_GT(bad.Locations.at(0).Skipped, 0);
    // -once writes no counters, as in the locked case.
    EXPECT_EQ(scrape.Samples.count("varnel_connector_runs_total{result=\"not_delivered\"}"), 0u);
}

// Polls `done` every 100 ms for at most `seconds`.
bool WaitFor(const std::function<bool()> &done, int seconds = 60) {
    // At 10 checks a second, 60 seconds allows 600 checks.
    for (int i = 0; i < seconds * 10; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more check after the last sleep, so a condition met during that sleep still counts.
    return done();
}

// The installed service runs and has a retry pending; a "-once" beside it
// fails too. Scraped through the node exporter before, at once after and
// once the service has noticed the -once's record: no counter ever goes
// down, the -once's run is counted by the service, and the retry stays
// pending.
TEST_F(MetricsRun, ARunOnceBesideTheServiceNeverTurnsACounterBack) {
    // Installs and starts the real service; the counters must never drop across four scrapes while
    // a -once runs beside it.
    const std::string program = Dir.Path() + "VarnelRPro9Service";
    std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SetNowForTesting(std::nullopt);
    const std::string registry = Dir.Path() + "demo/registry";
    std::optional<FtpServer> ftp(std::in_place);
    ConnectorSettings.FTPHost = ftp->HostPort();
    ConnectorSettings.FTPUserName = ftp->User();
    ConnectorSettings.FTPPassword = ftp->Password();
    // Runs in this test are started through runimmediate in the settings file.
    ConnectorSettings.ScanInterval = 3600000;
    SaveConfig();
    const std::string support = "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port());
    // Installs the service for this test's registry root; the TStop below uninstalls it.
    ASSERT_EQ(RunProgramApart(Dir, {program, "-INSTALL", "-SILENT", "-registryroot=" + registry})
                  .Code,
              0);
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.OpenKey("\\" + ServiceRegistryKey(VarnelServiceName), false));
        // Appends the options to the stored command line, so the started service runs with
        // -settle=0 and the same closed support endpoint as the -once.
        reg.WriteString("ImagePath", reg.ReadString("ImagePath") + " -settle=0 " + support);
    }
    EnvVar env(MetricsDirVariable, MetricsDir.Path()); // the service inherits it
    // Waits for the service to start, with 60 as the time limit.
    ASSERT_TRUE(StartWinService("", VarnelServiceName, 60));
    // Its destructor runs at scope exit, also when an ASSERT leaves the test early, so the service
    // is always stopped and uninstalled.
    struct TStop {
        std::string Program, Registry;
        ~TStop() {
            StopWinService("", VarnelServiceName);
            // Waits at most 300 × 100 ms = 30 s for the stopped state before uninstalling.
            for (int i = 0; i < 300 && QueryWinServiceState("", VarnelServiceName) !=
                                           SERVICE_STOPPED;
                 ++i)
                ::usleep(100000);
            RunCommand({Program, "-UNINSTALL", "-SILENT", "-registryroot=" + Registry}, "",
                       "/dev/null");
        }
    } stop{program, registry};

    const NodeExporter exporter(MetricsDir.Path(), Dir);
    const auto scrape = [&] { return ParseExposition(exporter.Scrape()); };
    // -1 for a missing series: below any real count, so a counter not yet written can only rise.
    const auto sample = [](const TScrape &s, const std::string &name) {
        const auto it = s.Samples.find(name);
        return it == s.Samples.end() ? -1.0 : it->second;
    };
    const std::string delivered = "varnel_connector_runs_total{result=\"delivered\"}";
    const std::string notDelivered = "varnel_connector_runs_total{result=\"not_delivered\"}";
    const std::string failed = "varnel_connector_runs_total{result=\"failed\"}";
    const std::string pending = "varnel_connector_delivery_retry_pending";

    // The service's first run delivers.
    SetInSettingsFile("runimmediate", "1");
    // Polls the exporter, not the file, so the check sees what monitoring sees.
    ASSERT_TRUE(WaitFor([&] { return sample(scrape(), delivered) == 1; }))
        << ReadWholeFile(MetricsFile());
    const TScrape first = scrape();
    // The server goes; the next run cannot deliver, and a retry waits.
    ftp.reset();
    SetInSettingsFile("runimmediate", "1");
    ASSERT_TRUE(WaitFor([&] {
        const TScrape now = scrape();
        return sample(now, notDelivered) == 1 && sample(now, pending) == 1;
    })) << ReadWholeFile(MetricsFile());
    const TScrape before = scrape();
    EXPECT_GT(sample(before, "varnel_connector_next_run_timestamp_seconds"), 0);
    EXPECT_EQ(sample(before, "varnel_connector_consecutive_failures"), 1);

    const TProgramRun once = RunProgramApart(
        Dir, {program, "-once", "-registryroot=" + registry, support}, "",
        "VARNEL_METRICS_DIR=" + ShellQuote(MetricsDir.Path()));
    // Exit code 1: the -once could not deliver either.
    ASSERT_EQ(once.Code, 1) << ReadWholeFile(Dir.File("err"));
    // The service's two runs and the -once's.
    ASSERT_EQ(ReadRunHistory().size(), 3u);
    const TScrape right = scrape();
    for (const std::string &counter : {delivered, notDelivered, failed})
        EXPECT_GE(sample(right, counter), sample(before, counter))
            << counter << " went down when -once ran";
    EXPECT_EQ(sample(right, pending), 1);
    // The count reaches 2 only after the service reads the -once's record from the history.
    ASSERT_TRUE(WaitFor([&] { return sample(scrape(), notDelivered) == 2; }, 30))
        << "the service takes the -once's run from the history\n"
        << ReadWholeFile(MetricsFile());
    const TScrape after = scrape();

    // Consecutive scrapes in time order, so each is compared with the one before it.
    const std::vector<std::pair<const char *, const TScrape *>> scrapes{
        {"first", &first}, {"before -once", &before}, {"right after -once", &right},
        {"after", &after}};
    for (const std::string &counter : {delivered, notDelivered, failed})
        for (std::size_t i = 1; i < scrapes.size(); ++i)
            EXPECT_GE(sample(*scrapes[i].second, counter), sample(*scrapes[i - 1].second, counter))
                << counter << " went down from \"" << scrapes[i - 1].first << "\" to \""
                << scrapes[i].first << "\"";
    EXPECT_EQ(sample(after, delivered), 1);
    EXPECT_EQ(sample(after, failed), 0);
    EXPECT_EQ(sample(after, pending), 1) << "the service's retry still waits";
    // 2: the service's failed run followed by the -once's.
    EXPECT_EQ(sample(after, "varnel_connector_consecutive_failures"), 2);
    EXPECT_EQ(sample(after, "varnel_connector_last_run_success"), 0);
}

// The README's alert rules, as they stand there, through promtool: each
// fires for the case it is for and stays quiet otherwise.
TEST(MetricsAlerts, TheReadmesRulesFireAsTheySay) {
    // The YAML block that starts with "groups:", without its indentation.
    const std::string readme = ReadWholeFile(VARNEL_README);
    // Four-space indented block in the README; start + 1 is the "    groups:" line itself.
    const std::size_t start = readme.find("\n    groups:\n");
    ASSERT_NE(start, std::string::npos) << "no rules in the README";
    std::string rules;
    for (std::size_t p = start + 1; p < readme.size();) {
        std::size_t end = readme.find('\n', p);
        if (end == std::string::npos)
            end = readme.size();
        const std::string line = readme.substr(p, end - p);
        // The block ends at the first non-empty line not indented by four spaces; blank lines
        // inside it are kept.
        if (!line.empty() && line.rfind("    ", 0) != 0)
            break;
        // Strips the indentation; lines of four characters or fewer become empty.
        rules += (line.size() > 4 ? line.substr(4) : std::string()) + "\n";
        p = end + 1;
    }
    TempDir dir;
    WriteWholeFile(dir.File("rules.yml"), rules);
    // Time starts at 0 (1970): a server that never delivered has a last
    // success 0. store1 never delivers and fails from minute 2 on; store2
    // delivers every minute; store3's exporter answers without our metrics.
    WriteWholeFile(dir.File("test.yml"), R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'varnel_connector_consecutive_failures{instance="store1"}'
        values: '0 1 2 3 4 5 6 7 8 9 10 0 0'
      - series: 'varnel_connector_consecutive_failures{instance="store2"}'
        values: '0 1 2 0 1 2 0 1 2 0 1 2 0'
      - series: 'varnel_connector_last_success_timestamp_seconds{instance="store1"}'
        values: '0x200'
      - series: 'varnel_connector_last_success_timestamp_seconds{instance="store2"}'
        values: '0+60x200'
      - series: 'varnel_connector_info{instance="store1"}'
        values: '1x200'
      - series: 'varnel_connector_info{instance="store2"}'
        values: '1x200'
      - series: 'up{job="node",instance="store1"}'
        values: '1x200'
      - series: 'up{job="node",instance="store3"}'
        values: '1x200'
    alert_rule_test:
      - eval_time: 7m
        alertname: VarnelConnectorRunsFailing
        exp_alerts: []
      - eval_time: 8m
        alertname: VarnelConnectorRunsFailing
        exp_alerts:
          - exp_labels: {instance: store1, severity: warning}
            exp_annotations:
              summary: "store1: the last 8 Varnel runs delivered nothing"
      - eval_time: 12m
        alertname: VarnelConnectorRunsFailing
        exp_alerts: []
      - eval_time: 125m
        alertname: VarnelConnectorNoDelivery
        exp_alerts: []
      - eval_time: 131m
        alertname: VarnelConnectorNoDelivery
        exp_alerts:
          - exp_labels: {instance: store1, severity: warning}
            exp_annotations:
              summary: "store1: no Varnel batch delivered for 2 hours"
      - eval_time: 20m
        alertname: VarnelConnectorMetricsMissing
        exp_alerts: []
      - eval_time: 31m
        alertname: VarnelConnectorMetricsMissing
        exp_alerts:
          - exp_labels: {instance: store3, job: node}
            exp_annotations:
              summary: "store3: the Varnel connector writes no metrics"
)");
    // Series values list one sample per minute, so store1's failure count reaches 8 at 8m and is
    // back to 0 at 12m; exit code 0 only if every alert test passes.
    const int code = RunCommand({"/usr/bin/promtool", "test", "rules", dir.File("test.yml")}, "",
                                dir.File("out"));
    // On failure shows the extracted rules next to promtool's report.
    EXPECT_EQ(code, 0) << rules << "\n" << ReadWholeFile(dir.File("out"));
}

} // namespace
