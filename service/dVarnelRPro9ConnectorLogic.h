// The connector logic object: one per service process. It owns the two
// timers of the run cycle (tmIdle every 5 s reloads the configuration,
// tmProcess every second counts down to the next run), computes the
// schedule, and carries out a run: take the database session, scan every
// included location into the batch file, transmit it by FTP, archive it
// and prune the archive.
//
// Threads: every operation runs on the thread that created the object (the
// service thread, or the main thread in console mode) and reaches the
// timers through that thread's Qt event loop. FTransmitCS is the only lock.
//
// Timer handlers never let an exception escape into the event loop: a run
// that fails is logged with the step it failed in and tried again after a
// pause that grows with each failure in a row (1 minute doubling up to 30
// minutes; a run that completes resets it).
//
// One run per installation at a time: a run holds the run lock of the batch
// folder (TRunLock) from before it opens the batch until the batch is
// archived. A run that finds the lock held is skipped (ERunInProgress).
#pragma once

#include "uHVDateTime.h"
#include "uHVRegistry.h"
#include "uHVTextStream.h"
#include "uVarnelRunHistory.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

class TVarnelDataset;

// A run found the installation's run lock held by another run (another
// process, or Push Last of the configurator).
class ERunInProgress : public Exception {
public:
    using Exception::Exception;
};

class TdlgConnectorLogic : public QObject {
    Q_OBJECT
public:
    // Creation: version captions, LogicCreatedAt, InitService (which may
    // throw; the object is then not made).
    explicit TdlgConnectorLogic(QObject *parent = nullptr);
    ~TdlgConnectorLogic() override;

    // Registry directory override, configuration, logging, configuration
    // dump, first schedule.
    void InitService();
    // One-time database facts and the batch folder; logs failures.
    void InitDatabase();
    // Settle pause, database start-up, folders, configuration wait,
    // schedule from the loaded settings (when the first schedule had none),
    // start-up notification, timers on. Throws what it logged. The waits
    // dispatch the thread's events, so a stop request (Disable) ends them
    // within a second; Enable then returns without enabling. A call made
    // while Enable is already under way (from a nested event loop) returns
    // at once.
    void Enable();
    // Marks closing; handlers and loops stop at their next check.
    void Disable();
    // Asks a scan in progress to stop at its next check.
    void StopEvent();

    // Sleeps `milliseconds` through ConnectorSleep in steps of at most
    // 200 ms, dispatching the thread's events before each, so that a stop
    // request gets through. Returns false, without sleeping further, as soon
    // as the logic object is closing.
    bool PauseUnlessClosing(int milliseconds);

    // Timer handlers (public so tests can drive them without waiting).
    void tmIdleTimer();
    void tmProcessTimer();

    // The schedule: sets FIntervalSeconds, FRemainingSeconds, FNextRun and
    // FTitle. Throws what it logged.
    void SetTimerInterval();

    // The scan of one run, with the session held by the caller.
    void ScanInventory();
    // Creates the batch stream for the merchant `AFilename` (filtered to a
    // file name) and returns the batch's path, "<ExeDir>Batch/<name>.csv";
    // the stream writes to PartialBatchPath of it until the scan renames
    // it. A partial batch left there by an earlier run is archived as failed
    // first.
    std::string OpenStream(const std::string &AFilename, std::unique_ptr<TAnsiTextStream> &AStream);
    // Where the batch `APath` is written while its scan runs.
    static std::string PartialBatchPath(const std::string &APath);
    static constexpr const char *PartialBatchSuffix = ".partial";
    void ReadInOHQuantities(int ASbsNo, int AStoreNo, TVarnelDataset &AInvQry,
                            TAnsiTextStream &AStream, int &AProcessed, int &ASkipped, int &AZero);
    static void CloseStream(std::unique_ptr<TAnsiTextStream> &AStream);
    // Drops double quotes, apostrophes and commas, and turns every character
    // below U+0020 (line breaks, tabs) and DEL into one blank.
    static std::string CleanDescription(const std::string &AText);
    // Whether a UPC can stand in a batch field: no comma, no double quote,
    // no character below U+0020, no DEL.
    static bool UpcFitsBatch(const std::string &AUpc);

    // Transmission and archive.
    void TransmitBatch(const std::string &APath, TAnsiTextStream &AStream);
    void RenameBatchfile(const std::string &APath, const std::string &ABackupPath);
    void PruneBackups(const std::string &AFilenameNoExt);
    // The partial batch of a scan that failed or was stopped: archived apart
    // as "<name>-yyyymmdd-hhnnss-failed.csv", never among the whole batches;
    // the newest 100 of the merchant are kept.
    void ArchiveFailedBatch(const std::string &APath, const std::string &ABackupPath);
    void PruneFailedBackups(const std::string &AFilenameNoExt);

    // One run cycle at once, outside the timers ("once" switch): returns
    // true when the batch was written and delivered (or DebugMode skipped
    // the upload). `reason` says why not; FLastRunLocked tells a run that
    // did not start because another run holds the lock.
    bool RunOnce(std::string &reason);

    // The pause before the next try after `failures` failed runs in a row:
    // 60 s, doubling, at most 1800 s.
    static int RetryPauseSeconds(int failures);

    QTimer tmIdle;
    QTimer tmProcess;

    // Captions of the console window.
    const std::string &VersionCaption() const { return FVersionCaption; }
    const std::string &BuildCaption() const { return FBuildCaption; }

    // Fields, as the run cycle uses them.
    int FSbsNo = 0;
    int FStoreNo = 0;
    std::string FBackupPath;
    std::string FBatchPath;
    bool FProcessing = false;
    bool FClosing = false;
    bool FIdling = false;
    TDateTime FNextRun = 0;
    int FRowsToProcess = 0;
    int FCurrentRow = 0;
    bool FAbort = false;
    std::string FTitle;
    std::string FCommand;
    std::string FRProSchemaVersion;
    std::string FRProBuildNumber;
    bool FEnabled = false;
    int FIntervalSeconds = 0;
    int FRemainingSeconds = 0;
    // Failed runs in a row (the retry pause grows with it).
    int FFailedRuns = 0;
    // The run-immediately request of the settings file was served, but its
    // flag could not be cleared there (the save failed): the flag read back
    // asks for no further run, only for clearing it again.
    bool FRunImmediateServed = false;
    // The settings file (identity, time, size) when its flag could not be
    // cleared: a file saved since asks for a new run.
    std::tuple<long long, long long, long long> FRunImmediateServedFile{};
    // The last run did not start: another run held the lock.
    bool FLastRunLocked = false;
    // The database facts (version, local store, local UPC column) were not
    // read yet: the start-up failed to read them, and the next run reads
    // them before it scans.
    bool FDatabaseFactsPending = false;

    // Outcome of the last scan, for RunOnce: the batch path written and
    // whether it reached the FTP server (or the upload was skipped in
    // debug mode).
    std::string FLastBatchPath;
    bool FLastBatchDelivered = false;
    std::string FLastTransmitError;
    // The last upload was broken off because the service is stopping.
    bool FLastUploadStopped = false;

    // Run history, delivery retries and the sudden-drop alert
    // (dVarnelRPro9ConnectorRetry.cpp). RunRecordedCycle runs RunCycle and
    // appends the run's record to the history; with `retryOnFailure` an
    // undelivered batch is sent again from the archive after the pauses of
    // DeliveryRetryPauses (single-shot timers on this thread), until it is
    // delivered, a newer batch is written, or the service stops.
    void RunRecordedCycle(std::string &step, bool retryOnFailure);
    // The counts of one scanned location, for the run's record.
    void NoteLocationCounts(int ASbsNo, int AStoreNo, int AProcessed, int ASkipped, int AZero);
    // Appends the current run's record once; `AFailure` is why it failed.
    void RecordRun(const std::string &AFailure);
    // Logs a WARNING and notifies support when `AProcessed` is a sudden
    // drop against the run history (IsSuddenDrop).
    void CheckSuddenDrop(int AProcessed);
    void RetryDelivery();
    void CancelDeliveryRetry(const std::string &AWhy);
    // Takes over, when no retry waits, the newest batch of the run history
    // when it was not delivered (a failed "-once" or Push Last, a run
    // stopped during its upload): looks only when the history changed.
    void TakeOverUndeliveredBatch();
    bool DeliveryRetryPending() const { return !FRetryArchive.empty(); }
    // Writes the metrics (uVarnelMetrics.h) as this process may: a
    // scheduled instance always, "-once" only while none runs.
    void PublishMetrics();
    // On the idle timer's ticks: writes the metrics again when the run
    // history changed since they were last written (a "-once", a Push Last).
    void NoticeHistoryChange();
    // Tells a status query which step the run under way is in (the run file
    // of uHVServiceStatus.h); only while a run is under way.
    void NoteRunStep(const std::string &AStep);
    // Where the last batch was archived (set by RenameBatchfile).
    std::string FLastArchivedPath;
    // The batch waiting for a retry and the name it is sent under.
    std::string FRetryArchive;
    std::string FRetryRemotePath;
    int FRetryAttempts = 0;

private:
    void ScheduleDeliveryRetry();
    void ArmDeliveryRetry(long long AMilliseconds);
    // Logs once that the retry waits for the run lock, and looks again
    // after a pause that doubles up to 30 s.
    void WaitForRunLock();
    // With the run lock held: goes on with the newest batch of the
    // merchant, or ends the retries (false) when it was delivered or is
    // unknown to the history.
    bool FollowNewestBatch();
    // The run lock of the run under way (RunCycle takes it; released once
    // the run is recorded).
    std::unique_ptr<class TRunLock> FRunLock;
    // The pause of the retry's wait for the run lock; 0 when not waiting.
    int FRetryLockWaitMs = 0;
    // The run history's time and size when it was last looked at.
    std::pair<long long, long long> FHistoryStamp{-1, -1};
    // ... and when the metrics were last written.
    std::pair<long long, long long> FMetricsStamp{-1, -1};
    // A run of this process is under way (its run file is written).
    bool FRunUnderWay = false;
    // Ends the run file of the run under way.
    void EndRunActivity();
    // Writes (or, when `AEnd`, removes) the file that shows a "-console"
    // instance as running, with its next run.
    void ReportConsoleInstance(bool AEnd);
    // Saves the settings with the run-immediately flag cleared; false (with
    // a WARNING) when the save failed.
    bool ClearRunImmediateFlag();
    TRunRecord FRunRecord;
    bool FRunRecorded = false;
    // The counts of the run whose batch waits for a retry.
    std::vector<TRunLocationCounts> FRetryLocations;
    unsigned FRetryGeneration = 0;

    // Tells a status query when the next run starts (FNextRun, held by the
    // sleep window) through the service's reported status.
    void PublishNextRun();
    void ScheduleByInterval();
    bool FindSlotOnDay(int day, int dayValue, double threshold, double &target);
    void RunCycle(std::string &step);
    // Reads the database facts on the session held by the caller; clears
    // FDatabaseFactsPending. Raises what the queries raised.
    void ReadDatabaseFacts();
    void ScheduleRetry();
    bool WaitForSettings();

    std::string FVersionCaption;
    std::string FBuildCaption;
    std::unique_ptr<std::mutex> FTransmitCS;
    // The first schedule was made without a settings file (defaults).
    bool FScheduledOnDefaults = false;
    bool FEnabling = false;
};

// Whether a run due at time of day `time` is held by the sleep window from
// `begin` to `end` (times of day; a window with end before begin spans
// midnight). Both ends belong to the window.
bool IsInSleepWindow(double time, double begin, double end);
// When a run that falls due at `at` starts: the end of the sleep window when
// `at` lies inside it (the run waits for it), else `at` itself.
TDateTime HeldBySleepWindow(TDateTime at, double begin, double end);

// The product version as the console shows it: cut before its second "."
// when longer than six characters ("3.1.0.25" gives "3.1").
std::string ShortProductVersion(const std::string &version);

// A recorded ServiceDirectory that may not be taken: another folder than
// the program's own, from a registry file others could have changed.
class EServiceDirectoryRefused : public ERegistryException {
public:
    using ERegistryException::ERegistryException;
};

// The program folder recorded at installation (ServiceDirectory), or the
// empty text; the service works there unless it runs in console mode.
// Raises EServiceDirectoryRefused (see above).
std::string InstalledServiceDirectory();

// The process-wide instance (created by the service callbacks or the
// console entry; not owned here).
extern TdlgConnectorLogic *dlgConnectorLogic;

// Process-wide values of the logic object.
extern TDateTime LogicCreatedAt;
extern bool DatabaseInitialized;
extern std::string ProgramFileVersion;
extern std::string ProgramShortVersion;
// Set by the program entry from the switch "console".
extern bool ConsoleMode;
// Set by the program entry from the switch "once" (ConsoleMode is set too).
extern bool OnceMode;
// Set by the program entry: the process tells status queries about its
// runs and, as a "-console" instance, about itself (the run files of
// uHVServiceStatus.h). Off in a process that only hosts the logic object
// (a test).
extern bool ReportsActivity;

// Seconds that Enable lets the database settle after the logic object was
// created (120). The switch "settle=<seconds>" changes it, so tests and
// first-time checks need not wait two minutes.
extern int SettleSeconds;

// How the logic object sleeps; tests replace it to run without waiting.
// The default blocks the calling thread.
using TSleepProc = std::function<void(int milliseconds)>;
void SetSleepProc(TSleepProc proc);
void ConnectorSleep(int milliseconds);

// Whether the process was asked to stop, as seen from the logic object's
// thread while that thread is blocked (in an upload) and cannot dispatch the
// request: the program entry installs a check that any thread may call (the
// service host's state, a flag set by a signal handler). None by default.
// An upload under way is broken off when it answers true; the batch stays
// archived for the next run or retry.
using TStopRequestCheck = std::function<bool()>;
void SetStopRequestCheck(TStopRequestCheck check);
bool StopRequestedElsewhere();

// Time-outs of the FTP client the service uses (tests shorten them).
struct TFTPTimeouts;
extern TFTPTimeouts ConnectorFTPTimeouts;

// How a short run ends the process (RestartOnMissingData): the default
// ends the logger, then the process with `code`. Tests replace it.
using TExitProc = std::function<void(int code)>;
void SetExitProc(TExitProc proc);
void ExitConnectorProcess(int code);
