// The run cycle driven by its timers in a Qt event loop, and by direct
// handler calls where a test needs one exact tick.
#include "ScanTestSupport.h"

#include "FullFileSystem.h"

#include "uHVRunLock.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {

using RunCycle = ScanFixture;

std::size_t Count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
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

// The data folder is full: the run-immediately flag cannot be cleared in
// the settings. The request is served once; the reloads that read the flag
// again start no further run, the failed run's pause holds, and the flag is
// cleared as soon as the settings can be saved.
TEST_F(RunCycle, AFlagThatCannotBeClearedRunsOnceAndThePauseHolds) {
    FullFileSystem disk(256);
    if (!disk.Available())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    disk.Empty();
    SetExeDir(disk.Path());
    AddItems(*Db, 200);
    ConnectorSettings.ScanInterval = 3600000;
    FtpServer ftp;
    Ready(ftp);
    RequestRunInTheFile();
    disk.Fill();

    // The timers run (the idle tick reschedules only then) but never fire
    // by themselves: each tick is one handler call.
    Logic->tmIdle.setInterval(3600000);
    Logic->tmProcess.setInterval(3600000);
    Logic->tmIdle.start();
    Logic->tmProcess.start();
    const auto tick = [&](void (TdlgConnectorLogic::*handler)()) {
        try {
            (Logic.get()->*handler)();
        } catch (...) {
            // a failed run: logged, and retried after its pause
        }
    };
    // Twelve reloads (a minute of the idle timer), each followed by a few
    // seconds.
    for (int reload = 0; reload < 12; ++reload) {
        tick(&TdlgConnectorLogic::tmIdleTimer);
        for (int second = 0; second < 3; ++second)
            tick(&TdlgConnectorLogic::tmProcessTimer);
    }
    EXPECT_EQ(Logic->FFailedRuns, 1) << "runs started while the flag stayed in the file";
    EXPECT_GE(Logic->FRemainingSeconds, TdlgConnectorLogic::RetryPauseSeconds(1) - 12 * 3);
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));

    // Room again: the next reload clears the flag, and no run starts.
    disk.Empty();
    tick(&TdlgConnectorLogic::tmIdleTimer);
    tick(&TdlgConnectorLogic::tmProcessTimer);
    EXPECT_EQ(Logic->FFailedRuns, 1);
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_FALSE(ConnectorSettings.RunImmediate);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "======Starting run========"), 1u);
    EXPECT_EQ(Count(log, "The run-immediately flag could not be cleared in the settings: "), 1u);
    EXPECT_EQ(Count(log, "The run-immediately flag is cleared in the settings now"), 1u);
}

// The flag cannot be cleared (the settings lock is a folder): the request
// runs once and the reloads start no more runs; a save of the settings
// file made since (the configurator asking again) is a new request.
TEST_F(RunCycle, AFlagThatCannotBeClearedRunsOnceUntilTheFileIsSavedAgain) {
    AddItems(*Db, 120);
    ConnectorSettings.ScanInterval = 3600000;
    FtpServer ftp;
    Ready(ftp);
    Logic->tmIdle.setInterval(3600000);
    Logic->tmProcess.setInterval(3600000);
    Logic->tmIdle.start();
    Logic->tmProcess.start();
    RequestRunInTheFile();
    std::filesystem::remove(ConfigFilePath() + ".lock");
    std::filesystem::create_directory(ConfigFilePath() + ".lock");
    const auto stores = [&] {
        const auto commands = ftp.Commands();
        return std::count_if(commands.begin(), commands.end(),
                             [](const std::string &c) { return c.rfind("STOR ", 0) == 0; });
    };
    const auto reloads = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Logic->tmIdleTimer();
            for (int second = 0; second < 3; ++second)
                try {
                    Logic->tmProcessTimer();
                } catch (...) {
                    // the run's own save of the settings fails too
                }
        }
    };
    reloads(6);
    EXPECT_EQ(stores(), 1);
    SetInSettingsFile("runimmediate", "1");
    reloads(6);
    EXPECT_EQ(stores(), 2);
    Logic->Disable();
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
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_TRUE(ConnectorSettings.RunImmediate) << "the request stays in the file, unconsumed";
    const std::string log = Log();
    EXPECT_EQ(log.find("======Starting run========"), std::string::npos);
    EXPECT_EQ(log.find("Run Immediate detected"), std::string::npos);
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

// Each failed run in a row doubles the pause before the next try, from a
// minute up to half an hour; the ticks in between do not run. A run that
// completes resets the pause.
TEST_F(RunCycle, FailedRunsAreRetriedAfterAGrowingPause) {
    AddItems(*Db, 5);
    ConnectorSettings.ScanInterval = 3600000;
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    const std::string db = Dir.Path() + "rpro9.db";
    std::filesystem::rename(db, db + ".away");
    const int pauses[] = {60, 120, 240, 480, 960, 1800, 1800};
    for (const int pause : pauses) {
        Logic->FRemainingSeconds = 1; // the pause has passed
        EXPECT_ANY_THROW(Logic->tmProcessTimer());
        EXPECT_EQ(Logic->FRemainingSeconds, pause);
        EXPECT_TRUE(Logic->tmProcess.isActive());
        EXPECT_FALSE(Logic->FProcessing);
        for (int tick = 0; tick < 3; ++tick)
            Logic->tmProcessTimer(); // counting down, no run
        EXPECT_EQ(Logic->FRemainingSeconds, pause - 3);
    }
    std::filesystem::rename(db + ".away", db);
    Logic->FRemainingSeconds = 1;
    Logic->tmProcessTimer();
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_EQ(Logic->FRemainingSeconds, 3600);
    std::filesystem::rename(db, db + ".away");
    Logic->FRemainingSeconds = 1;
    EXPECT_ANY_THROW(Logic->tmProcessTimer());
    EXPECT_EQ(Logic->FRemainingSeconds, 60) << "the run that completed reset the pause";
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    const std::string log = Log();
    EXPECT_EQ(Count(log, "in Connector.tmProcessTimer while getting session"),
              std::size(pauses) + 1);
    EXPECT_EQ(Count(log, "======Starting run========"), std::size(pauses) + 2);
    const std::string area = Area("Connector.tmProcessTimer");
    EXPECT_NE(log.find(" WARNING " + area +
                       "The run did not complete; trying again in 1800 seconds (failed runs in "
                       "a row: 7)\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(area + "Trying the run again after 7 failed run(s)\r\n"), std::string::npos);
    EXPECT_EQ(Count(log, "Trying the run again after"), std::size(pauses));
}

// A run never starts while another run of the installation holds the lock:
// the service skips it and tries again later, a single run says why.
TEST_F(RunCycle, ARunWaitsForTheRunLock) {
    AddItems(*Db, 5);
    FtpServer ftp;
    Ready(ftp);
    {
        TRunLock other(Dir.Path() + "Batch");
        ASSERT_TRUE(other.TryAcquire());
        Logic->FRemainingSeconds = 1;
        EXPECT_THROW(Logic->tmProcessTimer(), ERunInProgress);
        EXPECT_EQ(Logic->FRemainingSeconds, 60);
        std::string reason;
        EXPECT_FALSE(Logic->RunOnce(reason));
        EXPECT_EQ(reason, "another run of this installation is in progress");
        EXPECT_TRUE(Logic->FLastRunLocked);
        EXPECT_TRUE(Archived().empty());
        EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "Batch/AcmeStore1.csv"));
    }
    std::string reason;
    EXPECT_TRUE(Logic->RunOnce(reason)) << reason;
    EXPECT_FALSE(Logic->FLastRunLocked);
    EXPECT_EQ(Archived().size(), 1u);
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    const std::string log = Log();
    EXPECT_NE(log.find(" WARNING " + Area("Connector.tmProcessTimer") +
                       "Run skipped: another run of this installation is in progress\r\n"),
              std::string::npos);
    EXPECT_EQ(Count(log, "======Starting run========"), 1u);
}

TEST_F(RunCycle, EnableWaitsForTheSettlePauseAndAConfiguration) {
    SettleSeconds = 120;
    CreateLogic(); // created at 10:00:00 with no configuration file
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, 0, 30));
    SleptMs = 0;
    SetSleepProc([&](int ms) {
        SleptMs += ms;
        if (SleptMs == 90 * 1000 + 3 * 2000)
            SaveConfig(); // the configurator saves at last
    });
    Logic->Enable();
    EXPECT_EQ(SleptMs, 90 * 1000 + 3 * 2000);
    EXPECT_TRUE(Logic->FEnabled);
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    const std::string log = Log();
    EXPECT_NE(log.find("delaysecs = 90"), std::string::npos);
    EXPECT_NE(log.find("Pausing 90 seconds to allow Oracle to settle..."), std::string::npos);
    EXPECT_EQ(Count(log, " ERROR   " + Area("") + "Configuration not found.  Pausing..."), 3u)
        << "once before each of the three pauses";
    EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() + "Batch/Archive/Varnel"));
}

// A stop request that arrives while Enable waits (the settle pause, a
// missing settings file) is acted on within a second of waiting: Enable
// returns without enabling.
TEST_F(RunCycle, AStopRequestEndsTheStartUpWaitsWithinASecond) {
    struct Case {
        const char *Name;
        int Settle;
        bool Settings;
    };
    const Case cases[] = {{"settle pause", 120, true}, {"no settings file", 0, false}};
    const long long stopAt = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(ConfigFilePath());
        if (c.Settings)
            SaveConfig();
        SettleSeconds = c.Settle;
        DatabaseInitialized = false;
        CreateLogic();
        SleptMs = 0;
        bool posted = false;
        SetSleepProc([&](int ms) {
            SleptMs += ms;
            if (SleptMs >= stopAt && !posted) {
                posted = true;
                // As a stop request reaches the service thread: a queued call.
                QTimer::singleShot(0, Logic.get(), [&] { Logic->Disable(); });
            }
            if (SleptMs >= 300000)
                SaveConfig(); // ends the wait of a logic that never looks
        });
        Logic->Enable();
        EXPECT_LE(SleptMs, stopAt + 1000);
        EXPECT_FALSE(Logic->FEnabled);
        EXPECT_FALSE(Logic->tmProcess.isActive());
        EXPECT_FALSE(Logic->tmIdle.isActive());
        Logic.reset();
    }
    EXPECT_EQ(Count(Log(), "Stop requested while starting; the service is not enabled."), 2u);
}

// Enable after a Disable enables again (the console does so on its next
// activation): the closing mark goes, the timers run.
TEST_F(RunCycle, EnableAfterDisableEnablesAgain) {
    SaveConfig();
    CreateLogic();
    Logic->Enable();
    ASSERT_TRUE(Logic->FEnabled);
    Logic->Disable();
    EXPECT_TRUE(Logic->FClosing);
    Logic->Enable();
    EXPECT_TRUE(Logic->FEnabled);
    EXPECT_FALSE(Logic->FClosing);
    EXPECT_TRUE(Logic->tmProcess.isActive());
    EXPECT_TRUE(Logic->tmIdle.isActive());
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
}

// Started before any settings file exists, the service schedules on the
// defaults (a day); the settings that appear while Enable waits schedule
// the first run at once, and it runs on their time.
TEST_F(RunCycle, SettingsThatAppearLaterScheduleTheFirstRun) {
    AddItems(*Db, 5);
    FtpServer ftp;
    CreateLogic();
    ASSERT_GE(Logic->FRemainingSeconds, 600) << "the defaults' schedule";
    ConnectorSettings.FTPHost = ftp.HostPort();
    ConnectorSettings.FTPUserName = ftp.User();
    ConnectorSettings.FTPPassword = ftp.Password();
    ConnectorSettings.ScanScheduling = ScanSchedulingTimes;
    ConnectorSettings.ScheduleTimes = TConnectorSettings::AllNoTime();
    ConnectorSettings.ScheduleTimes[3][0] = 10.0 / 24 + 1.0 / 1440; // Wednesday 10:01
    bool saved = false;
    SetSleepProc([&](int) {
        if (!saved)
            SaveConfig(); // the configurator saves while the service waits
        saved = true;
    });
    Logic->Enable();
    ASSERT_TRUE(saved);
    ASSERT_EQ(Logic->FRemainingSeconds, 60);
    Logic->tmIdle.setInterval(100);
    Logic->tmProcess.setInterval(20);
    EXPECT_TRUE(RunEventsUntil([&] { return !Archived().empty() && !Logic->FProcessing; }));
    Logic->Disable();
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
    EXPECT_TRUE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
}

TEST_F(RunCycle, StartUpAlertTellsSupportTheServiceRestarted) {
    LocalHttpServer support([](const THttpRequest &) { return SupportSuccess(); });
    SetSupportEndpoint("127.0.0.1", std::to_string(support.Port()));
    for (const bool notify : {false, true}) {
        ConnectorSettings.NotifyOnStartup = notify;
        SaveConfig();
        CreateLogic();
        Logic->Enable();
        Logic->tmProcess.stop();
        Logic->tmIdle.stop();
        EXPECT_EQ(support.Requests().size(), notify ? 1u : 0u) << notify;
    }
    ASSERT_EQ(support.Requests().size(), 1u);
    const TPostedNotification posted = ReadNotification(support.Requests()[0]);
    EXPECT_EQ(posted.Request.LogType(), "ALERT");
    EXPECT_EQ(posted.Request.Level(), 1);
    EXPECT_EQ(posted.Request.LogMessage(), "The VarnelV9 service has restarted.");
    EXPECT_EQ(posted.Request.Area(), "Connector.Enable");
    EXPECT_EQ(posted.ClientIDs, (std::vector<std::string>{"", "Acme Store #1"}));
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
