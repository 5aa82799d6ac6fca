#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVAccountSwitch.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVSafeFile.h"
#include "uHVNotifySupport.h"
#include "uHVRegistry.h"
#include "uHVRunLock.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"
#include "uHVVersion.h"
#include "uVarnelDBWatch.h"
#include "uVarnelMetrics.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

TdlgConnectorLogic *dlgConnectorLogic = nullptr;
TDateTime LogicCreatedAt = 0;
bool DatabaseInitialized = false;
std::string ProgramFileVersion;
std::string ProgramShortVersion;
bool ConsoleMode = false;
bool OnceMode = false;
bool ReportsActivity = false;
int SettleSeconds = 120;

namespace {

TSleepProc GSleepProc;
TExitProc GExitProc;

const std::string EqualsLine54(54, '=');

void ProcessMessages() { QCoreApplication::processEvents(); }

// Creates a missing folder, never through a link others could have planted
// on its path; failures raise with the folder's name.
void ForceFolder(const std::string &path) {
    try {
        ForceFolderSafely(path, 0777);
    } catch (const EFileStoreError &e) {
        throw EInOutError("Cannot create folder \"" + path + "\". " + e.Reason());
    }
}

bool FolderExists(const std::string &path) {
    try {
        const std::optional<TSafeStat> st = StatSafely(path);
        return st && st->Directory;
    } catch (const EFileStoreError &) {
        return false;
    }
}

std::string ReplacePercentS(std::string text, const std::string &value) {
    const auto pos = text.find("%s");
    if (pos != std::string::npos)
        text.replace(pos, 2, value);
    return text;
}

constexpr int FirstRetryPauseSeconds = 60;
constexpr int LongestRetryPauseSeconds = 1800;
// The longest step of a pause: a stop request waits no longer than this.
constexpr int PauseStepMs = 200;

} // namespace

std::string ShortProductVersion(const std::string &version) {
    if (version.size() <= 6)
        return version;
    const auto first = version.find('.');
    if (first == std::string::npos)
        return version;
    const auto second = version.find('.', first + 1);
    if (second == std::string::npos || second + 1 >= version.size())
        return version;
    return version.substr(0, second);
}

void SetSleepProc(TSleepProc proc) { GSleepProc = std::move(proc); }

void ConnectorSleep(int milliseconds) {
    if (GSleepProc) {
        GSleepProc(milliseconds);
        return;
    }
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    else
        std::this_thread::yield();
}

void SetExitProc(TExitProc proc) { GExitProc = std::move(proc); }

void ExitConnectorProcess(int code) {
    if (GExitProc) {
        GExitProc(code);
        return;
    }
    // The last lines must reach the log before the process goes.
    DoneLogging();
    std::_Exit(code);
}

TdlgConnectorLogic::TdlgConnectorLogic(QObject *parent) : QObject(parent) {
    const std::string program = ProgramFilePath();
    ProgramFileVersion = FileVersionText(program);
    ProgramShortVersion = ShortProductVersion(ProductVersionText(program));
    FVersionCaption = ReplacePercentS("Version: %s", ProgramShortVersion);
    FBuildCaption = ReplacePercentS("Build: %s", ProgramFileVersion);
    FEnabled = false;
    LogicCreatedAt = Now();
    // A database wait (a login, a statement, a fetch) blocks this thread;
    // the process's stop request, seen from any thread, ends it.
    SetDatabaseStopCheck([] { return StopRequestedElsewhere(); });

    tmIdle.setInterval(5000);
    tmProcess.setInterval(1000);
    connect(&tmIdle, &QTimer::timeout, this, [this] { tmIdleTimer(); });
    connect(&tmProcess, &QTimer::timeout, this, [this] {
        try {
            tmProcessTimer();
        } catch (...) {
            // Logged with its step; the next tick tries again.
        }
    });

    InitService();
    LogMessage(1, "Service started.", LogTagInfo, "");
}

TdlgConnectorLogic::~TdlgConnectorLogic() {
    EndRunActivity();
    ReportConsoleInstance(true);
    if (dlgConnectorLogic == this)
        dlgConnectorLogic = nullptr;
}

namespace {

// The folder of this program's file.
std::string ProgramFileFolder() { return DirectoryOf(ProgramFilePath()); }

// Whether two paths lead to the same folder.
bool SameFolder(const std::string &a, const std::string &b) {
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

std::string InstalledServiceDirectory() {
    // The older key of earlier releases is honoured when the newer one is
    // missing.
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    for (const std::string &key :
         {std::string("SOFTWARE\\HolvardSoftware\\Varnel\\") + VarnelServiceName,
          std::string("SOFTWARE\\HolvardSoftware\\VarnelV9\\dlgConnectorLogic")}) {
        if (reg.OpenKeyReadOnly(key)) {
            std::string dir = reg.ReadString("ServiceDirectory");
            reg.CloseKey();
            if (dir.empty())
                continue;
            // A folder other than the program's own is taken only from a
            // registry file that nobody but root and this account can
            // change: settings are written and batches sent from there.
            if (const std::string problem = RegistryStoreWriters(HKEY_LOCAL_MACHINE);
                !problem.empty() && !SameFolder(dir, ProgramFileFolder()))
                throw EServiceDirectoryRefused("The value ServiceDirectory=\"" + dir +
                                         "\" of HKEY_LOCAL_MACHINE\\" + key + " in \"" +
                                         RegistryStoreFile(HKEY_LOCAL_MACHINE) +
                                         "\" is refused: it names another folder than the "
                                         "program's own (" + ProgramFileFolder() + "), and " +
                                         problem);
            return dir;
        }
    }
    return std::string();
}

void TdlgConnectorLogic::InitService() {
    const char *area = "Connector.InitService";
    try {
        if (!ConsoleMode) {
            const std::string dir = InstalledServiceDirectory();
            if (!dir.empty()) {
                SetExeDir(dir);
                SetLogDir(ExeDir() + "logs/");
                // The running logger writes there from its next line on.
                try {
                    ForceFolderSafely(LogDir(), 0770);
                } catch (const EFileStoreError &) {
                    // shows when the log file is opened
                }
            }
        }
        bool changed = false;
        const bool loaded = LoadConfig(changed);
        InitLogging("VarnelRPro9Service", false);
        if (const std::string &note = AccountSwitchNote(); !note.empty())
            LogMessage(9, note, LogTagInfo, area);
        LogMessage(1, EqualsLine54, LogTagInfo, area);
        LogMessage(1, "Configuration:", LogTagInfo, area);
        LogMessage(1, EqualsLine54, LogTagInfo, area);
        LogMessage(1, ConnectorSettings.LoadedConfigText, LogTagInfo, area);
        LogMessage(1, EqualsLine54, LogTagInfo, area);
        SetTimerInterval();
        // Without a settings file this schedule is the defaults'; the
        // settings, once they are read, schedule again at once.
        FScheduledOnDefaults = !loaded;
        LogMessage(9, "END", LogTagExit, area);
    } catch (const std::exception &e) {
        LogException(e, area);
        throw;
    }
}

void TdlgConnectorLogic::InitDatabase() {
    const char *area = "Connector.TVarnelRPro9Connector.InitDatabase";
    LogEnter(1, area);
    try {
        // Until they are read, every run reads them first (RunCycle).
        FDatabaseFactsPending = true;
        GetSession();
        try {
            ReadDatabaseFacts();
        } catch (...) {
            ReleaseSession();
            throw;
        }
        ReleaseSession();
        FBatchPath = ExeDir() + "Batch/";
        if (!FolderExists(FBatchPath))
            ForceFolder(FBatchPath);
    } catch (const std::exception &e) {
        LogException(e, area);
    }
    LogExit(1, area);
}

void TdlgConnectorLogic::ReadDatabaseFacts() {
    TVarnelConnection &connection = *RProConnection();
    GetRProVersion(connection, FRProSchemaVersion, FRProBuildNumber);
    GetSbsAndStoreNo(connection, FSbsNo, FStoreNo);
    DoesLocalUPCExist(connection);
    FDatabaseFactsPending = false;
}

bool TdlgConnectorLogic::PauseUnlessClosing(int milliseconds) {
    for (int left = milliseconds;;) {
        ProcessMessages();
        if (FClosing)
            return false;
        if (left <= 0)
            return true;
        const int step = std::min(left, PauseStepMs);
        ConnectorSleep(step);
        left -= step;
    }
}

// Waits until a settings file can be loaded; false when a stop request
// came first.
bool TdlgConnectorLogic::WaitForSettings() {
    for (;;) {
        bool changed = false;
        if (LoadConfig(changed))
            return true;
        LogMessage(0, "Configuration not found.  Pausing...", LogTagError, "");
        if (!PauseUnlessClosing(2000))
            return false;
    }
}

void TdlgConnectorLogic::Enable() {
    const char *area = "Connector.Enable";
    if (FEnabling)
        return;
    FEnabling = true;
    struct TEnablingGuard {
        bool &Flag;
        ~TEnablingGuard() { Flag = false; }
    } enablingGuard{FEnabling};
    tmProcess.setInterval(1000);
    LogEnter(1, area);
    const auto stopped = [&] {
        LogMessage(1, "Stop requested while starting; the service is not enabled.", LogTagInfo,
                   area);
        LogMessage(9, "END", LogTagExit, area);
    };
    try {
        FCommand.clear();
        // Enabling again after a Disable is allowed (the console does it on
        // its next activation); a stop request that arrives from here on
        // ends the waits below.
        FClosing = false;
        if (!DatabaseInitialized) {
            // In whole milliseconds first, so rounding noise of the day
            // fractions cannot cost a second.
            const long long remainingMs =
                std::llround((LogicCreatedAt + SettleSeconds / 86400.0 - Now()) * MSecsPerDay);
            const int delay = static_cast<int>(remainingMs / 1000);
            LogMessage(1, "delaysecs = " + std::to_string(delay), LogTagInfo, area);
            if (delay > 0) {
                LogMessage(1, "Pausing " + std::to_string(delay) +
                                  " seconds to allow Oracle to settle...",
                           LogTagInfo, area);
                if (!PauseUnlessClosing(delay * 1000)) {
                    stopped();
                    return;
                }
                LogMessage(1, "Oracle pause completed, continuing.", LogTagInfo, area);
            }
            InitDatabase();
            DatabaseInitialized = true;
        }
        FTransmitCS = std::make_unique<std::mutex>();
        FProcessing = false;
        FBatchPath = ExeDir() + "Batch/";
        if (!FolderExists(FBatchPath))
            ForceFolder(FBatchPath);
        FBackupPath = JoinPath({FBatchPath, "Archive"});
        if (!FolderExists(FBackupPath)) {
            LogMessage(1, "creating Archive path \"" + FBackupPath + "\"", LogTagInfo, area);
            ForceFolder(FBackupPath);
        }
        FBackupPath = JoinPath({FBackupPath, "Varnel"});
        if (!FolderExists(FBackupPath)) {
            LogMessage(1, "creating batch backup path \"" + FBackupPath + "\"", LogTagInfo, area);
            ForceFolder(FBackupPath);
        }
        if (!WaitForSettings()) {
            stopped();
            return;
        }
        if (FScheduledOnDefaults) {
            FScheduledOnDefaults = false;
            SetTimerInterval();
        }
        if (ConnectorSettings.NotifyOnStartup) {
            TSupportNotifier notifier(ProgramFileVersion);
            notifier.Alert(SupportClientID(), 1, "The VarnelV9 service has restarted.", area);
        }
        tmProcess.start();
        tmIdle.start();
        FEnabled = true;
        ReportConsoleInstance(false);
        PublishMetrics(); // the state at start
        LogMessage(9, "END", LogTagExit, area);
    } catch (const std::exception &e) {
        LogException(e, area);
        throw;
    }
}

void TdlgConnectorLogic::Disable() {
    DatabaseInitialized = false;
    FClosing = true;
    FEnabled = false;
    CancelDeliveryRetry("the service is stopping");
    ReportConsoleInstance(true);
}

void TdlgConnectorLogic::ReportConsoleInstance(bool AEnd) {
    if (!ReportsActivity || !ConsoleMode || OnceMode)
        return;
    if (AEnd) {
        RemoveServiceActivity(VarnelServiceName, ServiceConsoleExtension);
        return;
    }
    if (!FEnabled)
        return;
    TServiceActivity activity;
    activity.Who = "console";
    activity.Started = RunTimeText(LogicCreatedAt);
    const TConnectorSettings &s = ConnectorSettings;
    activity.NextRun = RunTimeText(HeldBySleepWindow(FNextRun, s.SleepBegin, s.SleepEnd));
    try {
        WriteServiceActivity(VarnelServiceName, ServiceConsoleExtension, activity);
    } catch (...) {
        // Only a status query misses it; the instance runs on.
    }
}

void TdlgConnectorLogic::NoteRunStep(const std::string &AStep) {
    if (!ReportsActivity || !FRunUnderWay)
        return;
    TServiceActivity activity;
    activity.Who = OnceMode ? "once" : ConsoleMode ? "console" : "service";
    activity.Started = RunTimeText(FRunRecord.Start);
    activity.Step = AStep;
    activity.StepStarted = RunTimeText(Now());
    try {
        WriteServiceActivity(VarnelServiceName, ServiceRunExtension, activity);
    } catch (...) {
        // Only a status query misses it; the run goes on.
    }
}

void TdlgConnectorLogic::EndRunActivity() {
    if (!FRunUnderWay)
        return;
    FRunUnderWay = false;
    if (ReportsActivity)
        RemoveServiceActivity(VarnelServiceName, ServiceRunExtension);
}

void TdlgConnectorLogic::StopEvent() { FAbort = true; }

void TdlgConnectorLogic::tmIdleTimer() {
    tmIdle.stop();
    while (FProcessing) {
        ConnectorSleep(0);
        ConnectorSleep(125);
    }
    if (FClosing) {
        tmIdle.start();
        return;
    }
    FIdling = true;
    try {
        bool changed = false;
        try {
            // The first settings read after a schedule made on defaults
            // count as a change.
            const bool loaded = LoadConfig(changed);
            if (loaded && FScheduledOnDefaults) {
                FScheduledOnDefaults = false;
                changed = true;
            }
            // The flag is gone from the file (cleared by whoever could
            // save it): a request set later is a new one.
            if (loaded && !ConnectorSettings.RunImmediate)
                FRunImmediateServed = false;
        } catch (...) {
        }
        if ((changed || ConnectorSettings.RunImmediate) && tmProcess.isActive()) {
            if (ConnectorSettings.RunImmediate && !FRunImmediateServed)
                LogMessage(1, "Run Immediate detected; calling SetTimerInterval", LogTagInfo,
                           "tmIdleTimer");
            tmProcess.stop();
            try {
                SetTimerInterval();
            } catch (...) {
                // Logged by SetTimerInterval; the previous countdown stays.
            }
            tmProcess.start();
        }
    } catch (...) {
    }
    FIdling = false;
    try {
        // A batch that an earlier run left undelivered (a failed "-once",
        // a run stopped during its upload before the service's start) is
        // sent again; the first tick after the start looks in any case.
        TakeOverUndeliveredBatch();
        NoticeHistoryChange();
    } catch (...) {
        // Looked at again on the next tick.
    }
    tmIdle.start();
}

bool IsInSleepWindow(double time, double begin, double end) {
    if (begin <= end)
        return begin <= time && time <= end;
    return time >= begin || time <= end;
}

TDateTime HeldBySleepWindow(TDateTime at, double begin, double end) {
    const double time = TimeOfDay(at);
    if (!IsInSleepWindow(time, begin, end))
        return at;
    // A window across midnight, entered before midnight, ends the next day.
    return std::floor(at) + (time > end ? 1 : 0) + end;
}

void TdlgConnectorLogic::PublishNextRun() {
    const TConnectorSettings &s = ConnectorSettings;
    ReportServiceNextRun(RunTimeText(HeldBySleepWindow(FNextRun, s.SleepBegin, s.SleepEnd)));
    ReportConsoleInstance(false);
    PublishMetrics();
}

int TdlgConnectorLogic::RetryPauseSeconds(int failures) {
    int pause = FirstRetryPauseSeconds;
    for (int i = 1; i < failures && pause < LongestRetryPauseSeconds; ++i)
        pause *= 2;
    return std::min(pause, LongestRetryPauseSeconds);
}

void TdlgConnectorLogic::ScheduleRetry() {
    ++FFailedRuns;
    const int pause = RetryPauseSeconds(FFailedRuns);
    FRemainingSeconds = pause;
    FNextRun = Now() + pause / 86400.0;
    FTitle = "Run failed.  Next try at " + FormatDateTime("mm/dd/yyyy hh:nn:ss", FNextRun);
    PublishNextRun();
    LogMessage(0,
               "The run did not complete; trying again in " + std::to_string(pause) +
                   " seconds (failed runs in a row: " + std::to_string(FFailedRuns) + ")",
               LogTagWarning, "Connector.tmProcessTimer");
}

void TdlgConnectorLogic::RunCycle(std::string &step) {
    const char *area = "Connector.tmProcessTimer";
    // Nothing of an earlier run's outcome may count for this one, also when
    // it does not start.
    FLastBatchPath.clear();
    FLastBatchDelivered = false;
    FLastTransmitError.clear();
    FLastUploadStopped = false;
    // Taken before the batch is opened and held until it is archived.
    step = "taking the run lock";
    FLastRunLocked = false;
    const std::string batchFolder = JoinPath({ExeDir(), "Batch"});
    if (!FolderExists(batchFolder))
        ForceFolder(batchFolder);
    FRunLock = std::make_unique<TRunLock>(batchFolder);
    if (!FRunLock->TryAcquire()) {
        FRunLock.reset();
        FLastRunLocked = true;
        throw ERunInProgress("another run of this installation is in progress");
    }
    FRunUnderWay = true;
    LogMessage(1, "======Starting run========", LogTagInfo, area);
    try {
        LogMessage(1, "Version:  " + FVersionCaption, LogTagInfo, area);
        LogMessage(1, "Build:    " + FBuildCaption, LogTagInfo, area);
        LogMessage(1, "Loglevel: " + std::to_string(CurrentLogLevel()), LogTagInfo, "");
    } catch (...) {
    }
    step = "getting session";
    NoteRunStep("connecting to the database");
    GetSession();
    try {
        // The start-up could not read them (the database did not answer,
        // or the local UPC probe failed for another reason than a missing
        // column): the statement form must not be chosen without them.
        if (FDatabaseFactsPending) {
            step = "reading the database facts";
            ReadDatabaseFacts();
        }
        step = "scanning inventory";
        NoteRunStep(step);
        ScanInventory();
    } catch (...) {
        // The step keeps naming what failed.
        ReleaseSession();
        throw;
    }
    step = "releasing session";
    NoteRunStep(step);
    ReleaseSession();
    LogMessage(1, "======Run completed=======", LogTagInfo, area);
}

void TdlgConnectorLogic::tmProcessTimer() {
    const char *area = "Connector.tmProcessTimer";
    std::string step = "disabling timer";
    tmProcess.stop();
    // The idle timer keeps counting down on ticks without a run: stopping
    // and restarting it every second would restart its 5-second countdown
    // each time, and the configuration would never be reloaded. It is
    // stopped below only while a run is under way.
    ProcessMessages();
    while (FIdling && !FClosing) {
        ConnectorSleep(0);
        ConnectorSleep(125);
    }
    FProcessing = true;
    const auto finish = [this] {
        try {
            tmProcess.start();
        } catch (...) {
        }
        if (!tmIdle.isActive())
            tmIdle.start();
        FProcessing = false;
    };
    try {
        FRemainingSeconds = std::max(FRemainingSeconds - 1, 0);
        const bool due = !FClosing && FRemainingSeconds == 0;
        if (due && !IsInSleepWindow(TimeOfDay(Now()), ConnectorSettings.SleepBegin,
                                    ConnectorSettings.SleepEnd)) {
            tmIdle.stop();
            if (!FClosing) {
                if (FFailedRuns > 0)
                    LogMessage(1,
                               "Trying the run again after " + std::to_string(FFailedRuns) +
                                   " failed run(s)",
                               LogTagInfo, area);
                RunRecordedCycle(step, true);
                FFailedRuns = 0;
            }
            step = "setting timer interval";
            try {
                SetTimerInterval();
            } catch (...) {
            }
        }
    } catch (const ERunInProgress &e) {
        LogMessage(0, std::string("Run skipped: ") + e.what(), LogTagWarning, area);
        ScheduleRetry();
        finish();
        throw;
    } catch (const std::exception &e) {
        LogException(e, std::string(area) + " while " + step);
        ScheduleRetry();
        finish();
        throw;
    } catch (...) {
        ScheduleRetry();
        finish();
        throw;
    }
    finish();
}

bool TdlgConnectorLogic::RunOnce(std::string &reason) {
    std::string step = "starting";
    FLastBatchPath.clear();
    FLastBatchDelivered = false;
    FLastTransmitError.clear();
    FLastUploadStopped = false;
    FProcessing = true;
    try {
        RunRecordedCycle(step, false);
    } catch (const ERunInProgress &e) {
        FProcessing = false;
        reason = e.what();
        return false;
    } catch (const std::exception &e) {
        LogException(e, "Connector.RunOnce while " + step);
        FProcessing = false;
        reason = "the run failed while " + step + ": " + e.what();
        return false;
    }
    FProcessing = false;
    if (FLastBatchPath.empty()) {
        reason = "no batch file was written (see the log)";
        return false;
    }
    if (!FLastBatchDelivered) {
        reason = "the batch was not delivered: " +
                 (FLastTransmitError.empty() ? std::string("see the log") : FLastTransmitError);
        return false;
    }
    return true;
}
