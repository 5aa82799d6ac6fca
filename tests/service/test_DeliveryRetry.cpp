// Retries of an undelivered batch, with real Qt timers whose pauses the
// tests shorten, against an FTP server that is down at first and comes up
// later on the same port.
#include "ScanTestSupport.h"

#include "ChildProcess.h"
#include "LogLines.h"
#include "dVarnelRPro9ConnectorRetry.h"
#include "uHVRunLock.h"
#include "uVarnelRunHistory.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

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
    ASSERT_FALSE(RetryLines().empty());
    EXPECT_EQ(RetryLines().back().Message, "Delivery retries of " +
                                               std::filesystem::path(older).filename().string() +
                                               " ended: a newer batch was written");
}

// A run or Push Last of another process holds the run lock: the retry waits
// for it and sends afterwards.
TEST_F(DeliveryRetry, WaitsForTheRunLock) {
    Start();
    ScheduledRun();
    ASSERT_TRUE(Logic->DeliveryRetryPending());
    auto lock = std::make_unique<TRunLock>(Dir.Path() + "Batch");
    ASSERT_TRUE(lock->TryAcquire());
    const std::unique_ptr<FtpServer> ftp = ServerUp();
    RunEventsFor(1500ms);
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
