// What happens around a run: its record in the run history, the alert on a
// sudden drop of the processed count, and the retries of a batch whose
// upload failed.
//
// Retries run on the logic object's thread from single-shot Qt timers, so a
// pause never blocks the thread and a stop request is seen at once. A timer
// carries the generation it was armed for; cancelling moves the generation
// on, so a timer that fires after a cancel does nothing.
#include "dVarnelRPro9ConnectorRetry.h"
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVRunLock.h"
#include "uVarnelFTP.h"
#include "uVarnelMetrics.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <QTimer>

#include <cstdio>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

const char *const RetryArea = "Connector.RetryDelivery";
const char *const DropArea = "Connector.ScanInventory";

// While a run or a reload is under way, a due retry waits this long and
// looks again; the run may well supersede it.
constexpr int BusyRetryDelayMs = 1000;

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

// Whether a batch of the merchant was written after `archive` (by this
// process or another one): the batch folder of `batch` or the archive holds
// one that was modified later.
bool NewerBatchExists(const std::string &archive, const std::string &batch) {
    const std::string stem = std::filesystem::path(batch).stem().string();
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(archive, ec);
    if (ec)
        return false;
    const std::filesystem::path archiveFolder = std::filesystem::path(archive).parent_path();
    for (const std::filesystem::path &folder :
         {archiveFolder, std::filesystem::path(batch).parent_path()}) {
        for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code entryError;
            if (!entry.is_regular_file(entryError) ||
                !IsBatchOf(entry.path().filename().string(), stem))
                continue;
            const auto time = entry.last_write_time(entryError);
            if (!entryError && time > written)
                return true;
        }
    }
    return false;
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
    try {
        RunCycle(step);
    } catch (const std::exception &e) {
        RecordRun("the run failed while " + step + ": " + e.what());
        if (retryOnFailure)
            ScheduleDeliveryRetry();
        // A run that found another one in progress did not run at all.
        if (!dynamic_cast<const ERunInProgress *>(&e))
            CountRun(TRunResult::rrFailed);
        PublishConnectorMetrics(DeliveryRetryPending());
        throw;
    }
    RecordRun(std::string());
    if (retryOnFailure)
        ScheduleDeliveryRetry();
    CountRun(FRunRecord.Delivered ? TRunResult::rrDelivered : TRunResult::rrNotDelivered);
    PublishConnectorMetrics(DeliveryRetryPending());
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
    if (!AFailure.empty())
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
    AppendRunRecord(r);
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
    if (NewerBatchExists(FRetryArchive, FRetryRemotePath)) {
        CancelDeliveryRetry("a newer batch was written");
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FRetryArchive, ec)) {
        LogMessage(0, "The archived batch " + FRetryArchive + " is gone; it cannot be sent again",
                   LogTagError, RetryArea);
        CancelDeliveryRetry("the archived batch is gone");
        return;
    }
    // Like a run and Push Last, a retry sends only while it holds the run
    // lock: nothing else writes or sends a batch meanwhile. A lock that
    // cannot be taken at all makes the attempt fail.
    TRunLock runLock(std::filesystem::path(FRetryRemotePath).parent_path().string());
    std::string lockError;
    try {
        if (!runLock.TryAcquire()) {
            ArmDeliveryRetry(BusyRetryDelayMs);
            return;
        }
    } catch (const std::exception &e) {
        LogException(e, RetryArea);
        lockError = e.what();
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
    runLock.Release();
    if (FLastBatchDelivered) {
        LogMessage(1, "Delivery retry " + std::to_string(attempt) + " of " + name + ": delivered",
                   LogTagInfo, RetryArea);
        record.End = Now();
        record.Delivered = true;
        record.RemoteName = FileName(FRetryRemotePath);
        record.Transport = FTPTransportName(ConnectorSettings.FTPHost);
        record.Retry = attempt;
        AppendRunRecord(record);
        FRetryArchive.clear();
        FRetryRemotePath.clear();
        PublishConnectorMetrics(false);
        FRetryAttempts = 0;
        return;
    }
    LogMessage(0,
               "Delivery retry " + std::to_string(attempt) + " of " + name + " failed: " +
                   (FLastTransmitError.empty() ? std::string("see the log") : FLastTransmitError),
               LogTagWarning, RetryArea);
    const std::vector<std::chrono::milliseconds> pauses = DeliveryRetryPauses();
    ArmDeliveryRetry(pauses[std::min<std::size_t>(attempt, pauses.size() - 1)].count());
}
