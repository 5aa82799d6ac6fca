// The run cycle driven by its timers in a Qt event loop, and by direct
// handler calls where a test needs one exact tick.
#include "ScanTestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <thread>

namespace {

using RunCycle = ScanFixture;

// Runs the event loop until `done` or about 60 s have passed.
bool RunEventsUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void AddItems(RProFile &db, int count) {
    for (int i = 0; i < count; ++i)
        db.AddItem(2, {100 + i, "U" + std::to_string(i), std::nullopt, "Item", std::nullopt, 3});
}

// Sets the run-immediately request in the file only, as the configurator
// does from its own process.
void RequestRunInTheFile() {
    ConnectorSettings.RunImmediate = true;
    SaveConfig();
    ConnectorSettings.RunImmediate = false;
}

TEST_F(RunCycle, RunImmediateInTheFileStartsARunWithinOneIdleTick) {
    AddItems(*Db, 120);
    ConnectorSettings.ScanInterval = 3600000;
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    ConnectorSettings.FTPUserName = ftp.User();
    ConnectorSettings.FTPPassword = ftp.Password();
    SaveConfig();
    CreateLogic();
    SetNowForTesting(std::nullopt); // real time for a real event loop
    Logic->Enable();
    Logic->tmIdle.setInterval(100);
    Logic->tmProcess.setInterval(20);
    ASSERT_GT(Logic->FRemainingSeconds, 3000);

    RequestRunInTheFile();
    ASSERT_TRUE(RunEventsUntil([&] { return std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")); }))
        << "no run started\n" << Log();
    ASSERT_TRUE(RunEventsUntil([&] { return !Logic->FProcessing && Archived().size() == 1; }));
    Logic->Disable();
    EXPECT_FALSE(ConnectorSettings.RunImmediate);
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_FALSE(ConnectorSettings.RunImmediate) << "the request was consumed in the file";
    const std::string log = Log();
    EXPECT_NE(log.find(Area("tmIdleTimer") + "Run Immediate detected; calling SetTimerInterval"),
              std::string::npos);
    EXPECT_NE(log.find("======Run completed======="), std::string::npos);
}

TEST_F(RunCycle, IdleHandlerWaitsForARunInProgress) {
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    Logic->tmProcess.start(); // the idle handler acts only while it is on
    RequestRunInTheFile();
    Logic->FRemainingSeconds = 500;
    Logic->FProcessing = true;
    int waits = 0;
    SetSleepProc([&](int) {
        EXPECT_EQ(Logic->FRemainingSeconds, 500) << "acted while the run was in progress";
        if (++waits == 6)
            Logic->FProcessing = false; // the run ends
    });
    Logic->tmIdleTimer();
    EXPECT_GE(waits, 6);
    EXPECT_EQ(Logic->FRemainingSeconds, 0) << "the request was acted on after the run";
    EXPECT_TRUE(Logic->tmIdle.isActive());
    Logic->tmProcess.stop();
}

TEST_F(RunCycle, NothingRunsAfterDisable) {
    AddItems(*Db, 5);
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    Logic->Disable();
    RequestRunInTheFile();
    Logic->FRemainingSeconds = 1;
    Logic->tmProcessTimer();
    Logic->tmIdleTimer();
    EXPECT_FALSE(ConnectorSettings.RunImmediate) << "closing: the configuration is not reloaded";
    EXPECT_TRUE(Archived().empty());
    EXPECT_TRUE(Logic->tmProcess.isActive() && Logic->tmIdle.isActive())
        << "the timers keep firing, inert";
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    EXPECT_EQ(Log().find("======Starting run========"), std::string::npos);
}

TEST_F(RunCycle, SleepWindowHoldsADueRun) {
    AddItems(*Db, 5);
    ConnectorSettings.SleepBegin = 9.0 / 24;
    ConnectorSettings.SleepEnd = 11.0 / 24; // now is 10:00
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    Logic->FRemainingSeconds = 1;
    for (int tick = 0; tick < 3; ++tick) {
        Logic->tmProcessTimer();
        EXPECT_EQ(Logic->FRemainingSeconds, 0) << "still due";
    }
    EXPECT_TRUE(Archived().empty());
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 11, 0, 1)); // the window has passed
    Logic->tmProcessTimer();
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_GT(Logic->FRemainingSeconds, 0) << "rescheduled after the run";
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
}

TEST_F(RunCycle, FailingSessionIsRetriedOnTheNextTick) {
    AddItems(*Db, 5);
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    const std::string db = Dir.Path() + "rpro9.db";
    std::filesystem::rename(db, db + ".away");
    Logic->FRemainingSeconds = 1;
    for (int tick = 0; tick < 2; ++tick) {
        EXPECT_ANY_THROW(Logic->tmProcessTimer());
        EXPECT_EQ(Logic->FRemainingSeconds, 0) << "still due: the next tick tries again";
        EXPECT_TRUE(Logic->tmProcess.isActive());
        EXPECT_FALSE(Logic->FProcessing);
    }
    std::filesystem::rename(db + ".away", db);
    Logic->tmProcessTimer();
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_GT(Logic->FRemainingSeconds, 0);
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    const std::string log = Log();
    std::size_t failures = 0;
    for (auto p = log.find("in Connector.tmProcessTimer while getting session");
         p != std::string::npos; p = log.find("in Connector.tmProcessTimer while getting session", p + 1))
        ++failures;
    EXPECT_EQ(failures, 2u);
}

TEST_F(RunCycle, EnableWaitsForTheSettlePauseAndAConfiguration) {
    SettleSeconds = 120;
    CreateLogic(); // created at 10:00:00 with no configuration file
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, 0, 30));
    int configWaits = 0;
    SleptMs = 0;
    SetSleepProc([&](int ms) {
        SleptMs += ms;
        if (ms == 2000 && ++configWaits == 3)
            SaveConfig(); // the configurator saves at last
    });
    Logic->Enable();
    EXPECT_EQ(configWaits, 3);
    EXPECT_EQ(SleptMs, 90 * 1000 + 3 * 2000);
    EXPECT_TRUE(Logic->FEnabled);
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    const std::string log = Log();
    EXPECT_NE(log.find("delaysecs = 90"), std::string::npos);
    EXPECT_NE(log.find("Pausing 90 seconds to allow Oracle to settle..."), std::string::npos);
    EXPECT_NE(log.find(" ERROR   " + Area("") + "Configuration not found.  Pausing..."),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() + "Batch/Archive/Varnel"));
}

} // namespace

namespace {

TEST_F(RunCycle, ServiceFindsItsFilesInTheInstalledFolder) {
    const std::string installed = Dir.Path() + "installed/";
    std::filesystem::create_directories(installed);
    SetExeDir(installed);
    ConnectorSettings.MerchantID = "FromInstalledFolder";
    SaveConfig();
    ConnectorSettings = TConnectorSettings{};
    SetExeDir(Dir.Path() + "elsewhere/");
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\HolvardSoftware\\Varnel\\VarnelRPro9Connector", true));
        reg.WriteString("ServiceDirectory", installed);
    }
    ConsoleMode = false; // only the service reads the installed folder
    CreateLogic();
    ConsoleMode = true;
    EXPECT_EQ(ExeDir(), installed);
    EXPECT_EQ(LogDir(), installed + "logs/");
    EXPECT_EQ(ConnectorSettings.MerchantID, "FromInstalledFolder");
    EXPECT_TRUE(std::filesystem::is_directory(installed + "logs"));
}

} // namespace
