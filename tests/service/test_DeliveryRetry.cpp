// Retries of an undelivered batch, with real Qt timers whose pauses the
// tests shorten, against an FTP server that is down at first and comes up
// later on the same port.
#include "ScanTestSupport.h"

#include "ChildProcess.h"
#include "LogLines.h"
#include "dVarnelRPro9ConnectorRetry.h"
#include "uHVRunLock.h"
#include "uVarnelMetrics.h"
#include "uVarnelRunHistory.h"
#include "uVarnelStatus.h"

#include <QCoreApplication>

#include <chrono>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// A batch as the test FTP server stores it: lines end with LF.
std::string AsStored(std::string batch) {
    std::erase(batch, '\r');
    return batch;
}

// Lets the event loop run for `time`.
void RunEventsFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
}

class DeliveryRetry : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        SetDeliveryRetryPauses({150ms, 300ms});
        Port = FreeLoopbackPort();
        ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(Port);
        ConnectorSettings.FTPUserName = "varneltest";
        ConnectorSettings.FTPPassword = "Pw-3xQ9 rT!";
        AddItems(150);
    }
    void TearDown() override {
        ScanFixture::TearDown();
        SetDeliveryRetryPauses({});
    }
    void AddItems(int count) {
        Db->Exec("begin");
        for (int i = 0; i < count; ++i, ++Items)
            Db->AddItem(2, {1000 + Items, "U" + std::to_string(Items), std::nullopt, "Item",
                            std::nullopt, 2});
        Db->Exec("commit");
    }
    // The logic object enabled with its own timers off, so that only the
    // retry timers run.
    void Start() {
        SaveConfig();
        CreateLogic();
        Logic->Enable();
        Logic->tmIdle.stop();
        Logic->tmProcess.stop();
    }
    // One scheduled run, as the process timer makes it when the countdown
    // ends.
    void ScheduledRun() {
        Logic->FRemainingSeconds = 1;
        Logic->tmProcessTimer();
        Logic->tmIdle.stop();
        Logic->tmProcess.stop();
    }
    std::unique_ptr<FtpServer> ServerUp() {
        FtpServer::TOptions options;
        options.Port = Port;
        return std::make_unique<FtpServer>(options, ConnectorSettings.FTPUserName,
                                           ConnectorSettings.FTPPassword);
    }
    static int Stores(const FtpServer &ftp) {
        int count = 0;
        for (const std::string &command : ftp.Commands())
            count += command.rfind("STOR ", 0) == 0;
        return count;
    }
    // The retry lines of the log; ends logging, so that the writer thread
    // has written every line.
    std::vector<TLogLine> RetryLines() {
        DoneLogging();
        std::vector<TLogLine> lines;
        for (const TLogLine &line : ReadLogDirLines(Dir.Path() + "logs"))
            if (line.Area == "Connector.RetryDelivery")
                lines.push_back(line);
        return lines;
    }

    // The last retry line says that the retries of `archive` ended, and why.
    void ExpectRetriesEnded(const std::string &archive, const std::string &why) {
        const std::vector<TLogLine> lines = RetryLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().Message, "Delivery retries of " +
                                            std::filesystem::path(archive).filename().string() +
                                            " ended: " + why);
    }

    int Port = 0;
    int Items = 0;
};

TEST_F(DeliveryRetry, ServerDownAtFirstGetsTheArchivedBatchWhenItComesUp) {
    Start();
    ScheduledRun();
    ASSERT_FALSE(Logic->FLastBatchDelivered);
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string archive = Logic->FRetryArchive;
    EXPECT_EQ(archive, ArchiveDir() + Archived().at(0));
    ASSERT_TRUE(RunEventsUntil([&] { return Logic->FRetryAttempts >= 2; }));
    EXPECT_TRUE(Logic->DeliveryRetryPending());

    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    EXPECT_EQ(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), AsStored(ReadWholeFile(archive)));
    // Delivered once; nothing is sent again afterwards.
    RunEventsFor(700ms);
    EXPECT_EQ(Stores(*ftp), 1);

    const std::vector<TLogLine> lines = RetryLines();
    const auto has = [&](const std::string &tag, const std::string &start, const std::string &end) {
        return std::any_of(lines.begin(), lines.end(), [&](const TLogLine &l) {
            return l.Tag == tag && l.Message.rfind(start, 0) == 0 && l.Message.ends_with(end);
        });
    };
    const std::string name = std::filesystem::path(archive).filename().string();
    EXPECT_TRUE(has(LogTagInfo, "Delivery retry 1: sending " + archive, " as AcmeStore1.csv"));
    EXPECT_TRUE(has(LogTagWarning, "Delivery retry 1 of " + name + " failed: ", ""));
    EXPECT_TRUE(has(LogTagWarning, "Delivery retry 2 of " + name + " failed: ", ""));
    EXPECT_TRUE(
        has(LogTagInfo, "Delivery of " + name + " will be tried again in 0.15 seconds", ""));
    EXPECT_TRUE(has(LogTagInfo, "Delivery of " + name + " will be tried again in 0.3 seconds", ""));
    EXPECT_TRUE(Logic->FLastBatchDelivered);

    // The run and the retry that delivered it are in the history.
    std::string problems;
    const std::vector<TRunRecord> history = ReadRunHistory(&problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_FALSE(history[0].Delivered);
    EXPECT_EQ(history[0].Retry, 0);
    EXPECT_NE(history[0].Reason.find("the batch was not delivered: "), std::string::npos)
        << history[0].Reason;
    EXPECT_TRUE(history[1].Delivered);
    EXPECT_GE(history[1].Retry, 3);
    EXPECT_TRUE(has(
        LogTagInfo,
        "Delivery retry " + std::to_string(history[1].Retry) + " of " + name + ": delivered", ""));
    EXPECT_EQ(history[1].RemoteName, "AcmeStore1.csv");
    EXPECT_EQ(history[1].Processed(), 150);
    EXPECT_EQ(history[1].BatchBytes, static_cast<long long>(std::filesystem::file_size(archive)));
}

// A retry delivers the run's batch: the metrics say the last run's batch
// was delivered, as -status does, and no run fails any longer.
TEST_F(DeliveryRetry, AfterADeliveringRetryTheMetricsAndTheStatusAgree) {
    TempDir metrics;
    ::setenv(MetricsDirVariable, metrics.Path().c_str(), 1);
    struct TUnset {
        ~TUnset() { ::unsetenv(MetricsDirVariable); }
    } unset;
    const auto value = [&](const std::string &name) {
        const std::string text = ReadWholeFile(metrics.File(MetricsFileName));
        const std::size_t at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    EXPECT_EQ(value("varnel_connector_last_run_success"), 0);
    EXPECT_EQ(value("varnel_connector_consecutive_failures"), 1);
    EXPECT_EQ(value("varnel_connector_delivery_retry_pending"), 1);
    std::ostringstream before;
    EXPECT_EQ(WriteStatusReport(before, false), StatusLastRunNotDelivered);

    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    EXPECT_EQ(value("varnel_connector_last_run_success"), 1);
    EXPECT_EQ(value("varnel_connector_consecutive_failures"), 0);
    EXPECT_EQ(value("varnel_connector_delivery_retry_pending"), 0);
    std::ostringstream after;
    EXPECT_EQ(WriteStatusReport(after, false), StatusLastRunDelivered);
    EXPECT_NE(after.str().find(", delivered: yes (retry "), std::string::npos) << after.str();
}

TEST_F(DeliveryRetry, ANewerBatchTakesThePlaceOfTheOlderOne) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string older = Logic->FRetryArchive;
    AddItems(25);
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string newer = Logic->FRetryArchive;
    ASSERT_NE(newer, older);

    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    RunEventsFor(700ms);
    EXPECT_EQ(Stores(*ftp), 1);
    EXPECT_EQ(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), AsStored(ReadWholeFile(newer)));
    const std::vector<TLogLine> lines = RetryLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        TLogLine{LogTagInfo, "Connector.RetryDelivery",
                                 "Delivery retries of " +
                                     std::filesystem::path(older).filename().string() +
                                     " ended: a newer batch was written"}),
              lines.end());
}

// Another process (a run started with "once") archived a newer batch of the
// merchant while this one waited: the older batch is not sent.
TEST_F(DeliveryRetry, ANewerBatchWrittenElsewhereEndsTheRetries) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string older = Logic->FRetryArchive;
    const std::string elsewhere = ArchiveDir() + "AcmeStore1-20991231-235959.csv";
    WriteWholeFile(elsewhere, "001002,X,1,\"\"\r\n");
    std::filesystem::last_write_time(elsewhere, std::filesystem::last_write_time(older) + 1s);
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 0);
    ExpectRetriesEnded(older, "a newer batch was written");
}

// A Push Last of a newer batch delivered it: the retry of the older one
// ends without sending. The Push Last is recorded as one, not as a run.
TEST_F(DeliveryRetry, ADeliveredPushLastEndsTheRetries) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string older = Logic->FRetryArchive;
    const std::string batch = Dir.Path() + "Batch/AcmeStore1.csv";
    WriteWholeFile(batch, "001002,X,1,\"\"\r\n");
    std::filesystem::last_write_time(batch, std::filesystem::last_write_time(older) + 1s);
    TRunRecord push;
    push.Kind = TRunKind::rkPushLast;
    push.Start = push.End = Now();
    push.Delivered = true;
    push.RemoteName = "AcmeStore1.csv";
    push.Archive = batch;
    ASSERT_TRUE(AppendRunRecord(push));
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 0);
    ExpectRetriesEnded(older, "a newer batch was delivered");
}

// A run or Push Last of another process holds the run lock: the retry says
// once that it waits, and sends afterwards.
TEST_F(DeliveryRetry, WaitsForTheRunLock) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    auto lock = std::make_unique<TRunLock>(Dir.Path() + "Batch");
    ASSERT_TRUE(lock->TryAcquire());
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    RunEventsFor(2500ms);
    EXPECT_EQ(Stores(*ftp), 0);
    EXPECT_EQ(Logic->FRetryAttempts, 0);
    lock.reset();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    EXPECT_EQ(Stores(*ftp), 1);
    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[1].Delivered);
    EXPECT_EQ(history[1].Retry, 1);
    EXPECT_EQ(history[1].Processed(), 150);
    const std::vector<TLogLine> lines = RetryLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const TLogLine &l) {
                                return l.Message.find("waits for the run lock") !=
                                       std::string::npos;
                            }),
              1);
}

// --- the newest batch, whoever wrote it ---------------------------------------

// "-once" (the same run as the program's switch makes) fails too while the
// service retries: its newer batch takes the place of the service's, and
// the outage is bridged by the service's retries.
TEST_F(DeliveryRetry, AFailedRunOnceHandsItsBatchToTheRetries) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string older = Logic->FRetryArchive;
    AddItems(25);
    std::string reason;
    ASSERT_FALSE(Logic->RunOnce(reason));
    const std::vector<TRunRecord> written = ReadRunHistory();
    ASSERT_EQ(written.size(), 2u);
    const std::string newer = written[1].Archive;
    ASSERT_FALSE(newer.empty());
    ASSERT_NE(newer, older);

    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 1);
    EXPECT_EQ(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), AsStored(ReadWholeFile(newer)));
    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(history[2].Delivered);
    EXPECT_EQ(history[2].Archive, newer);
    EXPECT_EQ(history[2].Processed(), 175);
    const std::vector<TLogLine> lines = RetryLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const TLogLine &l) {
        return l.Message.rfind("Delivery retries follow " +
                                   std::filesystem::path(newer).filename().string() + " now",
                               0) == 0;
    }));
}

TEST_F(DeliveryRetry, ADeliveredNewerBatchEndsTheRetries) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string older = Logic->FRetryArchive;
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    AddItems(25);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 1); // the run's own
    ASSERT_FALSE(RetryLines().empty());
    EXPECT_EQ(RetryLines().back().Message,
              "Delivery retries of " + std::filesystem::path(older).filename().string() +
                  " ended: a newer batch was delivered");
}

// No retry waits (the service delivered its last batch); then "-once"
// fails: the service notices it in the history and retries that batch.
TEST_F(DeliveryRetry, TheServiceTakesOverTheBatchOfAFailedRunOnce) {
    Start();
    std::string reason;
    ASSERT_FALSE(Logic->RunOnce(reason));
    ASSERT_FALSE(Logic->DeliveryRetryPending());
    const std::string batch = ReadRunHistory().at(0).Archive;
    Logic->tmIdleTimer(); // its next tick
    Logic->tmIdle.stop();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    EXPECT_EQ(Logic->FRetryArchive, batch);

    const std::unique_ptr<FtpServer> ftp = ServerUp();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    EXPECT_EQ(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), AsStored(ReadWholeFile(batch)));
    // Delivered: the next ticks take nothing over again.
    Logic->tmIdleTimer();
    Logic->tmIdle.stop();
    EXPECT_FALSE(Logic->DeliveryRetryPending());
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 1);
}

// A run that found the lock held did not run: one record for the held lock,
// marked skipped, and -status speaks of the last run that ran.
TEST_F(DeliveryRetry, ARunSkippedForTheLockIsRecordedOnceAsSkipped) {
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->FLastBatchDelivered);
    auto lock = std::make_unique<TRunLock>(Dir.Path() + "Batch");
    ASSERT_TRUE(lock->TryAcquire());
    for (int attempt = 0; attempt < 3; ++attempt) {
        Logic->FRemainingSeconds = 1;
        EXPECT_THROW(Logic->tmProcessTimer(), ERunInProgress);
        Logic->tmIdle.stop();
        Logic->tmProcess.stop();
    }
    lock.reset();

    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0].Delivered);
    EXPECT_TRUE(history[1].Skipped);
    EXPECT_FALSE(history[1].Delivered);
    EXPECT_EQ(history[1].Reason, "skipped: another run of this installation is in progress");
    std::ostringstream report;
    EXPECT_EQ(WriteStatusReport(report, false), StatusLastRunDelivered);
    EXPECT_NE(report.str().find(", delivered: yes\n"), std::string::npos) << report.str();

    // The lock is free again and then held once more: a second entry.
    ScheduledRun();
    lock = std::make_unique<TRunLock>(Dir.Path() + "Batch");
    ASSERT_TRUE(lock->TryAcquire());
    Logic->FRemainingSeconds = 1;
    EXPECT_THROW(Logic->tmProcessTimer(), ERunInProgress);
    EXPECT_EQ(ReadRunHistory().size(), 4u);
}

TEST_F(DeliveryRetry, StoppingEndsTheRetriesAtOnce) {
    SetDeliveryRetryPauses({400ms});
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    const std::string name = std::filesystem::path(Logic->FRetryArchive).filename().string();
    Logic->Disable();
    EXPECT_FALSE(Logic->DeliveryRetryPending());
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    RunEventsFor(1200ms);
    EXPECT_EQ(Stores(*ftp), 0);
    EXPECT_EQ(Logic->FRetryAttempts, 0);
    const std::vector<TLogLine> lines = RetryLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Message,
              "Delivery retries of " + name + " ended: the service is stopping");
}

TEST_F(DeliveryRetry, RunOnceMakesOneAttempt) {
    Start();
    std::string reason;
    EXPECT_FALSE(Logic->RunOnce(reason));
    EXPECT_FALSE(Logic->DeliveryRetryPending());
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    RunEventsFor(700ms);
    EXPECT_EQ(Stores(*ftp), 0);
    EXPECT_TRUE(RetryLines().empty());
}

TEST_F(DeliveryRetry, ADeliveredRunNeedsNoRetry) {
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    Start();
    ScheduledRun();
    EXPECT_TRUE(Logic->FLastBatchDelivered);
    EXPECT_FALSE(Logic->DeliveryRetryPending());
    RunEventsFor(500ms);
    EXPECT_EQ(Stores(*ftp), 1);
}

TEST(DeliveryRetryPauses, OneTwoFourEightSixteenThenThirtyMinutes) {
    SetDeliveryRetryPauses({});
    const std::vector<std::chrono::milliseconds> expected = {1min, 2min, 4min, 8min, 16min, 30min};
    EXPECT_EQ(DeliveryRetryPauses(), expected);
}

} // namespace

namespace {

// The run history lies in a folder the group writes: a record that names a
// file outside the archive, or another remote name than the merchant's
// batch, is ignored with a WARNING, and nothing but the batch ever reaches
// the server; the record of a real batch is still taken over.
TEST_F(DeliveryRetry, AForgedHistoryRecordSendsNothing) {
    Start();
    std::string reason;
    ASSERT_FALSE(Logic->RunOnce(reason));
    const TRunRecord real = ReadRunHistory().at(0);
    ASSERT_FALSE(real.Archive.empty());
    TempDir elsewhere;
    const std::string secret = elsewhere.File("secret.csv");
    std::ofstream(secret) << "not for the partner";
    // A link in the archive folder itself to the secret: the archive folder
    // is one the group writes, as the package makes it.
    ::chmod(ArchiveDir().c_str(), 02770);
    const std::string linked = ArchiveDir() + "AcmeStore1-20990101-000000.csv";
    std::filesystem::create_symlink(secret, linked);
    const struct {
        const char *Name;
        std::string Archive;
        std::string RemoteName;
    } forged[] = {
        {"a file elsewhere under another name", secret, "stolen.csv"},
        {"a file elsewhere under the batch's name", secret, "AcmeStore1.csv"},
        {"the batch under another name", real.Archive, "stolen.csv"},
        {"an archive path that climbs out", ArchiveDir() + "../../../" + "x.csv", "AcmeStore1.csv"},
    };
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    for (const auto &f : forged) {
        SCOPED_TRACE(f.Name);
        TRunRecord record = real;
        record.Start = real.Start + 1.0 / 86400;
        record.Archive = f.Archive;
        record.RemoteName = f.RemoteName;
        AppendRunRecord(record);
        Logic->tmIdleTimer();
        Logic->tmIdle.stop();
        EXPECT_FALSE(Logic->DeliveryRetryPending());
    }
    // The link in the archive folder: taken over as a name of the archive,
    // but the send never follows it.
    TRunRecord record = real;
    record.Archive = linked;
    AppendRunRecord(record);
    Logic->tmIdleTimer();
    Logic->tmIdle.stop();
    RunEventsFor(1s);
    Logic->CancelDeliveryRetry("test");
    for (const std::string &command : ftp->Commands())
        EXPECT_EQ(command.find("stolen"), std::string::npos) << command;
    EXPECT_FALSE(std::filesystem::exists(ftp->HomeFile("stolen.csv")));
    if (std::filesystem::exists(ftp->HomeFile("AcmeStore1.csv")))
        EXPECT_NE(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), "not for the partner");
    // The real batch's own record is still taken over and delivered.
    std::filesystem::remove(linked);
    AppendRunRecord(real);
    Logic->tmIdleTimer();
    Logic->tmIdle.stop();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->DeliveryRetryPending(); }));
    EXPECT_EQ(ReadWholeFile(ftp->HomeFile("AcmeStore1.csv")), AsStored(ReadWholeFile(real.Archive)));
    int ignored = 0;
    for (const TLogLine &line : RetryLines())
        ignored += line.Message.find("is ignored: its") != std::string::npos;
    EXPECT_EQ(ignored, 4);
}

} // namespace
