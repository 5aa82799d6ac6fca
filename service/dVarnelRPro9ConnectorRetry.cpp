// What happens around a run: its record in the run history, the alert on a
// sudden drop of the processed count, and the retries of a batch whose
// upload failed.
//
// Retries run on the logic object's thread from single-shot Qt timers, so a
// pause never blocks the thread and a stop request is seen at once. A timer
// carries the generation it was armed for; cancelling moves the generation
// on, so a timer that fires after a cancel does nothing.
//
// The retries follow the newest undelivered batch of the merchant, whoever
// wrote it: every run (of the service, "-once", Push Last) records the batch
// file it sent in the run history while it still holds the run lock. When a
// retry is due it takes the run lock and looks: a newer batch that was
// delivered ends the retries, a newer one that was not takes the place of
// the one waiting, and a newer file that the history does not know ends
// them (an older batch must never arrive after a newer one). The service
// also takes over an undelivered batch that another process recorded while
// no retry was waiting (on the idle timer's ticks, the first one after the
// start included).
#include "dVarnelRPro9ConnectorRetry.h"
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVFileNames.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVRunLock.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"
#include "uHVVisibleText.h"
#include "uVarnelFTP.h"
#include "uVarnelMetrics.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRunSummary.h"

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

using namespace std::chrono_literals;

namespace {

const char *const RetryArea = "Connector.RetryDelivery";
const char *const DropArea = "Connector.ScanInventory";

// While a run or a reload of this process is under way, a due retry waits
// this long and looks again; the run may well supersede it.
constexpr int BusyRetryDelayMs = 1000;
// While another process holds the run lock, the retry looks again after
// these pauses, doubling from the first to the last.
constexpr int FirstLockWaitMs = 1000;
constexpr int LongestLockWaitMs = 30000;

std::vector<std::chrono::milliseconds> &Pauses() {
    static std::vector<std::chrono::milliseconds> pauses;
    return pauses;
}

std::string FileName(const std::string &path) {
    return std::filesystem::path(path).filename().string();
}

// "30 minutes", "1 minute"; pauses shorter than whole minutes (tests) in
// seconds.
std::string PauseText(std::chrono::milliseconds pause) {
    char text[48];
    if (pause.count() % 60000 == 0)
        std::snprintf(text, sizeof text, "%lld minute%s",
                      static_cast<long long>(pause.count() / 60000),
                      pause.count() == 60000 ? "" : "s");
    else
        std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(pause.count()) / 1000);
    return text;
}

// A file of the merchant's batches: "<stem>.csv" or "<stem>.csv.partial"
// (a batch being written) or an archived "<stem>-yyyymmdd-...". A scan that failed half-way leaves
// its part archived as "...-failed.csv"; it is never sent, so it does not
// count.
bool IsBatchOf(const std::string &name, const std::string &stem) {
    if (name == stem + ".csv" || name == stem + ".csv" + TdlgConnectorLogic::PartialBatchSuffix)
        return true;
    if (name.size() < stem.size() + 10 || name.compare(0, stem.size() + 1, stem + "-") != 0 ||
        name.ends_with("-failed.csv"))
        return false;
    for (std::size_t i = stem.size() + 1; i < stem.size() + 9; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// The newest batch file of the merchant of `batch` (the batch being written,
// "<stem>.csv", or an archived one next to `archive`) by modification time;
// `archive` itself when there is none newer.
std::string NewestBatchFile(const std::string &archive, const std::string &batch) {
    const std::string stem = std::filesystem::path(batch).stem().string();
    std::error_code ec;
    std::string newest = archive;
    auto newestTime = std::filesystem::last_write_time(archive, ec);
    if (ec)
        newestTime = std::filesystem::file_time_type::min();
    const std::filesystem::path archiveFolder = std::filesystem::path(archive).parent_path();
    for (const std::filesystem::path &folder :
         {archiveFolder, std::filesystem::path(batch).parent_path()}) {
        for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code entryError;
            if (!entry.is_regular_file(entryError) ||
                !IsBatchOf(entry.path().filename().string(), stem))
                continue;
            const auto time = entry.last_write_time(entryError);
            if (!entryError && time > newestTime) {
                newestTime = time;
                newest = entry.path().string();
            }
        }
    }
    return newest;
}

// Why the retries may not send the batch that `record` names, or empty. The
// run history lies in a folder the group writes, so a record is only taken
// for a batch of this merchant: an archived one in the archive folder, or
// the batch file itself in the batch folder (what Push Last sends), sent
// under the merchant's batch name; never a file elsewhere, never under
// another name. The file is then opened without following a link.
std::string RecordBatchProblem(const TRunRecord &record) {
    namespace fs = std::filesystem;
    const std::string stem = FileNameStem(ConnectorSettings.MerchantID);
    if (stem.empty() || record.RemoteName != stem + ".csv")
        return "its remote name \"" + VisibleText(record.RemoteName) +
               "\" is not the merchant's batch name \"" + stem + ".csv\"";
    const auto folderOf = [](std::initializer_list<std::string> parts) {
        return fs::path(JoinPath(parts) + "/").lexically_normal().parent_path();
    };
    const fs::path archive = fs::path(record.Archive).lexically_normal();
    const fs::path archiveFolder = folderOf({ExeDir(), "Batch", "Archive", "Varnel"});
    const std::string name = archive.filename().string();
    const bool archived = archive.parent_path() == archiveFolder && IsBatchOf(name, stem) &&
                          name.rfind(stem + "-", 0) == 0;
    const bool batch = archive.parent_path() == folderOf({ExeDir(), "Batch"}) && name == stem + ".csv";
    if (!archived && !batch)
        return "its batch \"" + VisibleText(record.Archive) +
               "\" is not an archived batch of the merchant in " + archiveFolder.string();
    return {};
}

// The newest record of the history that names `archive` as its batch.
const TRunRecord *RecordOf(const std::vector<TRunRecord> &history, const std::string &archive) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->Archive == archive)
            return &*it;
    return nullptr;
}

// The modification time and size of the run history, to notice changes.
std::pair<long long, long long> HistoryStamp() {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(RunHistoryPath(), ec);
    if (ec)
        return {0, 0};
    const auto size = std::filesystem::file_size(RunHistoryPath(), ec);
    return {static_cast<long long>(time.time_since_epoch().count()),
            ec ? 0 : static_cast<long long>(size)};
}

} // namespace

std::vector<std::chrono::milliseconds> DeliveryRetryPauses() {
    if (!Pauses().empty())
        return Pauses();
    return {1min, 2min, 4min, 8min, 16min, 30min};
}

void SetDeliveryRetryPauses(std::vector<std::chrono::milliseconds> pauses) {
    Pauses() = std::move(pauses);
}

void TdlgConnectorLogic::RunRecordedCycle(std::string &step, bool retryOnFailure) {
    FRunRecord = TRunRecord{};
    FRunRecord.Start = Now();
    FRunRecorded = false;
    FLastArchivedPath.clear();
    // RunCycle leaves the run lock held, so that the record is written
    // before another run or a retry can look at the history.
    struct TReleaseRunLock {
        TdlgConnectorLogic &Logic;
        ~TReleaseRunLock() {
            Logic.EndRunActivity();
            Logic.FRunLock.reset();
        }
    } release{*this};
    try {
        RunCycle(step);
    } catch (const std::exception &e) {
        RecordRun(FLastRunLocked ? std::string(e.what())
                                 : "the run failed while " + step + ": " + e.what());
        ReportRunToService(FRunRecord);
        if (retryOnFailure)
            ScheduleDeliveryRetry();
        EndRunActivity();
        PublishMetrics();
        throw;
    }
    RecordRun(std::string());
    ReportRunToService(FRunRecord);
    if (retryOnFailure)
        ScheduleDeliveryRetry();
    EndRunActivity();
    PublishMetrics();
}

void TdlgConnectorLogic::PublishMetrics() {
    // Only one process writes the counters: "-once" leaves them to the
    // scheduled instance, which takes the run from the history.
    if (OnceMode) {
        const std::optional<TServiceStatus> service = ReadServiceStatus(VarnelServiceName);
        if (!service || service->CurrentState != SERVICE_STOPPED ||
            ReadServiceActivity(VarnelServiceName, ServiceConsoleExtension))
            return;
    }
    const TConnectorSettings &s = ConnectorSettings;
    TMetricsState state;
    state.Scheduled = !OnceMode;
    state.RetryPending = DeliveryRetryPending();
    if (FNextRun != 0 && !OnceMode)
        state.NextRun = HeldBySleepWindow(FNextRun, s.SleepBegin, s.SleepEnd);
    // Taken before the history is read, so that a record appended meanwhile
    // is published at the next look.
    FMetricsStamp = HistoryStamp();
    PublishConnectorMetrics(state);
}

void TdlgConnectorLogic::NoticeHistoryChange() {
    if (OnceMode || FClosing)
        return;
    if (HistoryStamp() != FMetricsStamp)
        PublishMetrics();
}

void TdlgConnectorLogic::NoteLocationCounts(int ASbsNo, int AStoreNo, int AProcessed, int ASkipped,
                                            int AZero) {
    FRunRecord.Locations.push_back({ASbsNo, AStoreNo, AProcessed, ASkipped, AZero});
}

void TdlgConnectorLogic::RecordRun(const std::string &AFailure) {
    if (FRunRecorded)
        return;
    FRunRecorded = true;
    TRunRecord &r = FRunRecord;
    r.End = Now();
    if (r.Start == 0) // a scan run on its own, outside RunRecordedCycle
        r.Start = r.End;
    r.Transport = FTPTransportName(ConnectorSettings.FTPHost);
    r.RemoteName = FLastBatchPath.empty() ? std::string() : FileName(FLastBatchPath);
    std::error_code ec;
    const auto bytes =
        FLastArchivedPath.empty() ? 0 : std::filesystem::file_size(FLastArchivedPath, ec);
    r.BatchBytes = ec ? 0 : static_cast<long long>(bytes);
    r.Delivered = FLastBatchDelivered && !FLastBatchPath.empty() && !ConnectorSettings.DebugMode;
    r.Archive = FLastArchivedPath;
    r.Skipped = FLastRunLocked;
    r.Failed = !r.Skipped && !AFailure.empty();
    if (r.Skipped) {
        // One entry for a lock held through several attempts: the last
        // record says so already.
        const std::vector<TRunRecord> history = ReadRunHistory();
        if (!history.empty() && history.back().Skipped)
            return;
        r.Reason = "skipped: " + AFailure;
    } else if (!AFailure.empty())
        r.Reason = AFailure;
    else if (FLastBatchPath.empty())
        r.Reason = FAbort || FClosing ? "the run was stopped before its batch was sent"
                                      : "no batch file was written (see the log)";
    else if (ConnectorSettings.DebugMode)
        r.Reason = "debug mode: the upload was skipped";
    else if (!r.Delivered && FLastUploadStopped)
        r.Reason = "stopped: the service was asked to stop during the upload; the batch is "
                   "kept in the archive and sent again";
    else if (!r.Delivered)
        r.Reason = "the batch was not delivered: " +
                   (FLastTransmitError.empty() ? std::string("see the log") : FLastTransmitError);
    // A run that found another one in progress did not run at all and
    // counts as none; every other run is counted from its record, or here
    // when it could not be recorded.
    if (!AppendRunRecord(r) && !r.Skipped)
        CountRun(RunResultOf(r));
}

void TdlgConnectorLogic::CheckSuddenDrop(int AProcessed) {
    double median = 0;
    if (!IsSuddenDrop(ReadRunHistory(), AProcessed, median))
        return;
    char medianText[32];
    std::snprintf(medianText, sizeof medianText, "%g", median);
    const std::string text = "The number of processed records was " + std::to_string(AProcessed) +
                             ", below half of " + medianText +
                             ", the median of the last delivered runs";
    LogMessage(0, text, LogTagWarning, DropArea);
    TSupportNotifier notifier(ProgramFileVersion);
    notifier.Info(SupportClientID(), 1, text, DropArea);
}

void TdlgConnectorLogic::ScheduleDeliveryRetry() {
    // A batch that reached the upload supersedes any older one, delivered
    // or not: an older batch must never arrive after a newer one.
    if (!FLastBatchPath.empty() && DeliveryRetryPending())
        CancelDeliveryRetry("a newer batch was written");
    if (FLastBatchPath.empty() || FLastBatchDelivered || FClosing || FLastArchivedPath.empty())
        return;
    FRetryArchive = FLastArchivedPath;
    FRetryRemotePath = FLastBatchPath;
    FRetryLocations = FRunRecord.Locations;
    FRetryAttempts = 0;
    ArmDeliveryRetry(DeliveryRetryPauses().front().count());
}

void TdlgConnectorLogic::ArmDeliveryRetry(long long AMilliseconds) {
    const unsigned generation = ++FRetryGeneration;
    if (AMilliseconds != BusyRetryDelayMs)
        LogMessage(1,
                   "Delivery of " + FileName(FRetryArchive) + " will be tried again in " +
                       PauseText(std::chrono::milliseconds(AMilliseconds)),
                   LogTagInfo, RetryArea);
    QTimer::singleShot(std::chrono::milliseconds(AMilliseconds), this, [this, generation] {
        if (generation == FRetryGeneration)
            RetryDelivery();
    });
}

void TdlgConnectorLogic::CancelDeliveryRetry(const std::string &AWhy) {
    ++FRetryGeneration;
    if (!DeliveryRetryPending())
        return;
    LogMessage(1, "Delivery retries of " + FileName(FRetryArchive) + " ended: " + AWhy, LogTagInfo,
               RetryArea);
    FRetryArchive.clear();
    FRetryRemotePath.clear();
    FRetryAttempts = 0;
}

void TdlgConnectorLogic::WaitForRunLock() {
    if (FRetryLockWaitMs == 0) {
        LogMessage(1,
                   "Delivery retry of " + FileName(FRetryArchive) +
                       " waits for the run lock: another run of this installation holds it",
                   LogTagInfo, RetryArea);
        FRetryLockWaitMs = FirstLockWaitMs;
    } else {
        FRetryLockWaitMs = std::min(FRetryLockWaitMs * 2, LongestLockWaitMs);
    }
    const unsigned generation = ++FRetryGeneration;
    QTimer::singleShot(std::chrono::milliseconds(FRetryLockWaitMs), this, [this, generation] {
        if (generation == FRetryGeneration)
            RetryDelivery();
    });
}

bool TdlgConnectorLogic::FollowNewestBatch() {
    const std::string newest = NewestBatchFile(FRetryArchive, FRetryRemotePath);
    if (newest == FRetryArchive)
        return true;
    const std::vector<TRunRecord> history = ReadRunHistory();
    const TRunRecord *record = RecordOf(history, newest);
    if (!record) {
        CancelDeliveryRetry("a newer batch was written");
        return false;
    }
    if (record->Delivered) {
        CancelDeliveryRetry("a newer batch was delivered");
        return false;
    }
    if (const std::string problem = RecordBatchProblem(*record); !problem.empty()) {
        LogMessage(0, "The run history's record of the run of " + RunTimeText(record->Start) +
                          " is ignored: " + problem,
                   LogTagWarning, RetryArea);
        return true;
    }
    LogMessage(1,
               "Delivery retries follow " + FileName(newest) +
                   " now, the newest batch, which was not delivered either (" + record->Reason +
                   ")",
               LogTagInfo, RetryArea);
    FRetryArchive = newest;
    FRetryLocations = record->Locations;
    FRetryAttempts = 0;
    return true;
}

void TdlgConnectorLogic::TakeOverUndeliveredBatch() {
    if (DeliveryRetryPending() || FClosing || FProcessing || ConnectorSettings.DebugMode)
        return;
    const auto stamp = HistoryStamp();
    if (stamp == FHistoryStamp)
        return;
    FHistoryStamp = stamp;
    const std::vector<TRunRecord> history = ReadRunHistory();
    // The newest record with a batch decides; a run that wrote none (or
    // did not run) changes nothing.
    const TRunRecord *last = nullptr;
    for (auto it = history.rbegin(); it != history.rend() && !last; ++it)
        if (!it->Skipped && !it->Archive.empty())
            last = &*it;
    if (!last || last->Delivered || last->RemoteName.empty())
        return;
    if (const std::string problem = RecordBatchProblem(*last); !problem.empty()) {
        LogMessage(0, "The run history's record of the run of " + RunTimeText(last->Start) +
                          " is ignored: " + problem,
                   LogTagWarning, RetryArea);
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(last->Archive, ec))
        return;
    const std::string batch = JoinPath({ExeDir(), "Batch", last->RemoteName});
    if (NewestBatchFile(last->Archive, batch) != last->Archive)
        return; // a newer batch that the history does not know
    LogMessage(1,
               "The batch " + FileName(last->Archive) + " of the run of " +
                   RunTimeText(last->Start) + " was not delivered (" + last->Reason +
                   "); the delivery retries take it over",
               LogTagInfo, RetryArea);
    FRetryArchive = last->Archive;
    FRetryRemotePath = batch;
    FRetryLocations = last->Locations;
    FRetryAttempts = 0;
    FRetryLockWaitMs = 0;
    ArmDeliveryRetry(DeliveryRetryPauses().front().count());
}

void TdlgConnectorLogic::RetryDelivery() {
    if (!DeliveryRetryPending())
        return;
    if (FClosing) {
        CancelDeliveryRetry("the service is stopping");
        return;
    }
    if (FProcessing || FIdling) {
        ArmDeliveryRetry(BusyRetryDelayMs);
        return;
    }
    // Like a run and Push Last, a retry sends only while it holds the run
    // lock: nothing else writes or sends a batch meanwhile, and every run
    // before it has recorded its batch. A lock that cannot be taken at all
    // makes the attempt fail.
    TRunLock runLock(std::filesystem::path(FRetryRemotePath).parent_path().string());
    std::string lockError;
    try {
        if (!runLock.TryAcquire()) {
            WaitForRunLock();
            return;
        }
    } catch (const std::exception &e) {
        LogException(e, RetryArea);
        lockError = e.what();
    }
    FRetryLockWaitMs = 0;
    if (!FollowNewestBatch())
        return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FRetryArchive, ec)) {
        LogMessage(0, "The archived batch " + FRetryArchive + " is gone; it cannot be sent again",
                   LogTagError, RetryArea);
        CancelDeliveryRetry("the archived batch is gone");
        return;
    }
    const int attempt = ++FRetryAttempts;
    const std::string name = FileName(FRetryArchive);
    LogMessage(1,
               "Delivery retry " + std::to_string(attempt) + ": sending " + FRetryArchive + " as " +
                   FileName(FRetryRemotePath),
               LogTagInfo, RetryArea);
    TRunRecord record;
    record.Start = Now();
    record.Locations = FRetryLocations;
    FLastBatchDelivered = false;
    FLastTransmitError = lockError;
    FLastUploadStopped = false;
    if (lockError.empty()) {
        try {
            TAnsiTextStream stream(
                std::make_unique<TFileStream>(FRetryArchive, TFileMode::fmOpenRead));
            record.BatchBytes = stream.Size();
            TransmitBatch(FRetryRemotePath, stream);
        } catch (const std::exception &e) {
            LogException(e, RetryArea);
            FLastTransmitError = e.what();
        }
    }
    if (FLastBatchDelivered) {
        LogMessage(1, "Delivery retry " + std::to_string(attempt) + " of " + name + ": delivered",
                   LogTagInfo, RetryArea);
        record.End = Now();
        record.Delivered = true;
        record.RemoteName = FileName(FRetryRemotePath);
        record.Transport = FTPTransportName(ConnectorSettings.FTPHost);
        record.Retry = attempt;
        record.Archive = FRetryArchive;
        AppendRunRecord(record);
        runLock.Release();
        FRetryArchive.clear();
        FRetryRemotePath.clear();
        FRetryAttempts = 0;
        FHistoryStamp = HistoryStamp();
        PublishMetrics();
        return;
    }
    runLock.Release();
    LogMessage(0,
               "Delivery retry " + std::to_string(attempt) + " of " + name + " failed: " +
                   (FLastTransmitError.empty() ? std::string("see the log") : FLastTransmitError),
               LogTagWarning, RetryArea);
    const std::vector<std::chrono::milliseconds> pauses = DeliveryRetryPauses();
    ArmDeliveryRetry(pauses[std::min<std::size_t>(attempt, pauses.size() - 1)].count());
}
