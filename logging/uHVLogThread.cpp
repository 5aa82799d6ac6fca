#include "uHVLogThread.h"

#include "uHVCodePage.h"
#include "uHVExceptions.h"
#include "uHVGeneral.h"
#include "uHVJournal.h"
#include "uHVLogging.h"
#include "uHVSafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<std::int64_t> GStallLimitMs{5000};

// Written lines are counted in groups so that the writer does not touch
// the shared counters once per line.
constexpr std::size_t CountEvery = 64;

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// TLogOutput

TLogOutput::TLogOutput(std::string AModuleName, bool AIncludeTime)
    : FModuleName(std::move(AModuleName)), FIncludeTime(AIncludeTime), FStartTime(Now()) {}

void TLogOutput::OpenLog() {
    std::lock_guard lock(FCS);
    DoOpenLog();
}

void TLogOutput::CloseLog() {
    std::lock_guard lock(FCS);
    DoCloseLog();
}

void TLogOutput::FlushLog() {
    std::lock_guard lock(FCS);
    DoCloseLog();
    DoOpenLog();
}

std::string TLogOutput::Filename() const {
    std::lock_guard lock(FCS);
    return FFilename;
}

bool TLogOutput::IsOpen() const {
    std::lock_guard lock(FCS);
    return FOpen;
}

void TLogOutput::BuildFileName() {
    std::string pattern = "yyyymmdd";
    if (FIncludeTime)
        pattern += "_hhnnsszzz";
    TDateTime now = Now();
    if (!SameDay(FStartTime, now))
        FStartTime = now;
    FFilename = JoinPath({LogDir(), FModuleName + "_" + FormatDateTime(pattern, FStartTime) + ".log"});
}

// ---------------------------------------------------------------------------
// THandleLogOutput

THandleLogOutput::~THandleLogOutput() {
    std::lock_guard lock(FCS);
    if (FOpen) {
        try {
            DoCloseLog();
        } catch (...) {
        }
    }
}

void THandleLogOutput::DoOpenLog() {
    if (FOpen)
        return;
    BuildFileName();
    // Never through a symbolic link, never anything but a regular file: a
    // link planted in the log folder would make the writer append to any
    // file its account may write, a FIFO would block it.
    int fd = -1;
    try {
        auto file = TSafeFile::OpenIfExists(FFilename, O_WRONLY | O_APPEND, TSafeFile::NeverFollow);
        if (!file) {
            try {
                file = TSafeFile::Open(FFilename, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0660,
                                       TSafeFile::NeverFollow);
                // Group-writable whatever the umask: the service account, root
                // and the group's administrators (-once, -check) append to the
                // same day's file. Never readable by others.
                ::fchmod(file->Handle(), 0660);
            } catch (const EFileStoreError &e) {
                if (e.Error() != EEXIST)
                    throw;
                // Created meanwhile by another process.
                file = TSafeFile::Open(FFilename, O_WRONLY | O_APPEND, 0, TSafeFile::NeverFollow);
            }
        }
        fd = file->Release();
    } catch (const EFileStoreError &e) {
        throw EFOpenError("Cannot open file \"" + FFilename + "\". " + e.Reason());
    }
    ofd = fd;
    FOpen = true;
    // Text kept from a failed earlier write goes out first.
    if (!FBuffer.empty())
        WriteBuffer();
}

void THandleLogOutput::DoCloseLog() {
    if (!FOpen)
        return;
    bool written = WriteBuffer();
    int err = written ? 0 : errno;
    ::close(ofd); // the descriptor is gone whatever close reports
    ofd = -1;
    FOpen = false;
    if (!written)
        throw EInOutError("Cannot write to \"" + FFilename + "\". " + SysErrorMessage(err));
}

bool THandleLogOutput::WriteBuffer() {
    std::size_t done = 0;
    bool ok = true;
    while (done < FBuffer.size()) {
        ssize_t n = ::write(ofd, FBuffer.data() + done, FBuffer.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0) {
            errno = EIO;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    FBuffer.erase(0, done);
    return ok;
}

bool THandleLogOutput::WriteMsg(std::string_view msg) {
    std::lock_guard lock(FCS);
    if (!FOpen)
        return false;
    // A disk that keeps failing must not make the buffer grow without end:
    // the line is refused and stays queued.
    if (FBuffer.size() >= BufferCap && !WriteBuffer() && FBuffer.size() >= BufferCap)
        return false;
    try {
        if (IsAscii(msg))
            FBuffer.append(msg);
        else
            FBuffer += Utf8ToAnsi(msg);
        FBuffer += "\r\n";
    } catch (...) {
        return false;
    }
    if (FBuffer.size() >= FlushThreshold)
        WriteBuffer(); // a failure keeps the text for the next attempt
    return true;
}

// ---------------------------------------------------------------------------
// TLogThread

TLogThread::TLogThread(TLogOutput *ALogOutput)
    : FLogOutput(ALogOutput), FQueueLimit(DefaultQueueLimit()), FFlushLimit(DefaultFlushLimit()) {}

TLogThread::~TLogThread() { Stop(); }

void TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds AValue) {
    GStallLimitMs.store(AValue.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TLogThread::FullQueueStallLimit() {
    return std::chrono::milliseconds(GStallLimitMs.load(std::memory_order_relaxed));
}

void TLogThread::Enqueue(std::string AMsg) {
    if (FQueueSize.load(std::memory_order_relaxed) >= FQueueLimit.load(std::memory_order_relaxed)) {
        std::uint64_t written = WrittenLines();
        // The writer's last attempt failed (a full disk, a file that will
        // not open), or a caller has already waited out this writer and it
        // has written nothing since: the line goes at once, so that a log
        // that cannot be written never holds up the work. Lines the writer
        // took while failing are no progress: they never reached the file.
        if (FFailing.load(std::memory_order_relaxed) ||
            FGaveUpAt.load(std::memory_order_relaxed) == written + 1) {
            FDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Wait without holding any lock while the writer makes room. The
        // clock restarts whenever the writer writes something, so only a
        // writer that is stuck costs the caller its line.
        auto lastProgress = std::chrono::steady_clock::now();
        while (FQueueSize.load(std::memory_order_relaxed) >=
               FQueueLimit.load(std::memory_order_relaxed)) {
            if (Stopping())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::yield();
            auto now = std::chrono::steady_clock::now();
            std::uint64_t w = WrittenLines();
            if (FFailing.load(std::memory_order_relaxed)) {
                FDropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (w != written) {
                written = w;
                lastProgress = now;
            } else if (now - lastProgress >= FullQueueStallLimit()) {
                FGaveUpAt.store(w + 1, std::memory_order_relaxed);
                FDropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    bool wake;
    {
        std::lock_guard lock(FCS);
        if (FStop.load(std::memory_order_relaxed))
            return;
        if (!FStarted) {
            // The thread starts with the first line, so that its first pass
            // always has something to write.
            FStarted = true;
            FThread = std::thread([this] { Execute(); });
        }
        FIncoming.push_back(std::move(AMsg));
        FQueueSize.fetch_add(1, std::memory_order_relaxed);
        wake = FIdle;
        FIdle = false;
    }
    if (wake)
        FWake.notify_one();
}

void TLogThread::Stop(std::chrono::milliseconds ADrainLimit) {
    {
        std::lock_guard lock(FCS);
        if (!FStop.load(std::memory_order_relaxed)) {
            FDrainUntil = std::chrono::steady_clock::now() + ADrainLimit;
            FStop.store(true, std::memory_order_release);
        }
    }
    FWake.notify_all();
    FIdleCV.notify_all();
    // Only one caller joins; a second Stop waits for nothing.
    std::thread t;
    {
        std::lock_guard lock(FCS);
        t = std::move(FThread);
    }
    if (t.joinable())
        t.join();
}

std::string TLogThread::LastError() const {
    std::lock_guard lock(FErrorLock);
    return FLastError;
}

void TLogThread::SetLastError(const std::string &AText) {
    std::lock_guard lock(FErrorLock);
    FLastError = AText;
}

bool TLogThread::WaitUntilIdle(std::chrono::milliseconds ATimeout) {
    std::unique_lock lock(FCS);
    return FIdleCV.wait_for(lock, ATimeout, [this] { return FIdle || FStop.load(); }) && FIdle;
}

bool TLogThread::HasPending() { return FBatchPos < FBatch.size() || !FIncoming.empty(); }

void TLogThread::TakeIncoming() {
    FBatch.clear();
    FBatchPos = 0;
    FBatch.swap(FIncoming);
}

void TLogThread::CountWritten(std::size_t ALines) {
    if (ALines == 0)
        return;
    FQueueSize.fetch_sub(static_cast<int>(ALines), std::memory_order_relaxed);
    FWritten.fetch_add(ALines, std::memory_order_relaxed);
}

void TLogThread::StampLine() {
    // The date and time up to the second are formatted once per second;
    // each line only adds its milliseconds.
    TDateTime now = Now();
    double day = std::floor(now);
    auto msOfDay = static_cast<std::int64_t>(std::llround((now - day) * MSecsPerDay));
    auto dayNo = static_cast<std::int64_t>(day);
    if (msOfDay >= 86400000) {
        msOfDay -= 86400000;
        ++dayNo;
    }
    std::int64_t second = dayNo * 86400 + msOfDay / 1000;
    if (second != FStampSecond) {
        // Half a millisecond into the second, so that the formatter's own
        // rounding cannot move it to a neighbouring second.
        TDateTime at = static_cast<double>(dayNo) +
                       (static_cast<double>(msOfDay / 1000 * 1000) + 0.5) / MSecsPerDay;
        FStampPrefix = FormatDateTime("yyyy-mm-dd hh:nn:ss", at);
        FStampPrefix += '.';
        FStampSecond = second;
    }
    int ms = static_cast<int>(msOfDay % 1000);
    FLine.assign(FStampPrefix);
    char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                      static_cast<char>('0' + ms % 10)};
    FLine.append(digits, 3);
    FLine.append(" | ");
}

bool TLogThread::Drain(std::chrono::steady_clock::time_point AStopAt) {
    try {
        FLogOutput->OpenLog();
    } catch (const std::exception &e) {
        SetLastError(ExceptionClassName(e) + ": " + e.what());
        FFailing.store(true, std::memory_order_relaxed);
        return false;
    }
    bool ok = true;
    bool wrote = false;
    FLinesSinceFlush = 0;
    try {
        for (;;) {
            if (FBatchPos == FBatch.size()) {
                CountWritten(FUncounted);
                FUncounted = 0;
                // Writing works again: say how much was lost meanwhile,
                // after the lines that were queued before it.
                if (wrote && !WriteDroppedCount()) {
                    ok = false;
                    break;
                }
                std::lock_guard lock(FCS);
                if (FIncoming.empty())
                    break;
                TakeIncoming();
            }
            while (FBatchPos < FBatch.size()) {
                StampLine();
                FLine.append(FBatch[FBatchPos]);
                if (!FLogOutput->WriteMsg(FLine)) {
                    ok = false;
                    break;
                }
                std::string().swap(FBatch[FBatchPos]); // give the memory back now
                ++FBatchPos;
                wrote = true;
                if (++FUncounted >= CountEvery) {
                    CountWritten(FUncounted);
                    FUncounted = 0;
                }
                if (++FLinesSinceFlush > FFlushLimit.load(std::memory_order_relaxed)) {
                    FLogOutput->FlushLog();
                    FLinesSinceFlush = 0;
                    // Closing wrote everything out: the file takes lines again.
                    FFailing.store(false, std::memory_order_relaxed);
                }
            }
            if (!ok || std::chrono::steady_clock::now() >= AStopAt)
                break;
        }
    } catch (const std::exception &e) {
        SetLastError(ExceptionClassName(e) + ": " + e.what());
        ok = false;
    }
    CountWritten(FUncounted);
    FUncounted = 0;
    try {
        FLogOutput->CloseLog();
    } catch (const std::exception &e) {
        SetLastError(ExceptionClassName(e) + ": " + e.what());
        ok = false;
    }
    FLinesSinceFlush = 0;
    FFailing.store(!ok, std::memory_order_relaxed);
    return ok;
}

bool TLogThread::WriteDroppedCount() {
    const std::uint64_t dropped = FDropped.load(std::memory_order_relaxed);
    if (dropped == FReportedDropped)
        return true;
    StampLine();
    const std::string text =
        LogLineText(std::to_string(dropped - FReportedDropped) +
                        " log lines were dropped while the log could not be written",
                    LogTagWarning, "Logging");
    FLine.append(text);
    if (!FLogOutput->WriteMsg(FLine))
        return false;
    EchoToJournal(LogTagWarning, text);
    FReportedDropped = dropped;
    return true;
}

void TLogThread::PruneLogs() {
    PruneLogFiles(LogDir(), FLogOutput->ModuleName(), KeepLogCount());
}

void TLogThread::Execute() {
    using clock = std::chrono::steady_clock;
    bool pruned = false;
    TDateTime lastPrune = 0;
    std::chrono::milliseconds retry{0};
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(FCS);
            if (retry.count() > 0) {
                // After a failure the writer waits out the back-off; new
                // lines do not wake it, so a broken disk cannot make it spin.
                FWake.wait_for(lock, retry, [this] { return FStop.load(); });
            } else {
                if (!HasPending()) {
                    FIdle = true;
                    FIdleCV.notify_all();
                }
                FWake.wait(lock, [this] { return FStop.load() || HasPending(); });
            }
            FIdle = false;
            stopping = FStop.load();
        }
        if (stopping)
            break;
        if (Drain(clock::time_point::max()))
            retry = std::chrono::milliseconds(0);
        else
            retry = retry.count() == 0 ? RetryDelayFirst : std::min(retry * 2, RetryDelayMax);
        try {
            TDateTime now = Now();
            if (!pruned || now - lastPrune > OneMinute) {
                PruneLogs();
                pruned = true;
                lastPrune = now;
            }
        } catch (const std::exception &e) {
            SetLastError(ExceptionClassName(e) + ": " + e.what());
        }
    }

    // Stopping: write what is queued, within the drain limit, retrying a
    // failing file with the same back-off.
    clock::time_point until;
    {
        std::lock_guard lock(FCS);
        until = FDrainUntil;
    }
    retry = std::chrono::milliseconds(0);
    for (;;) {
        {
            std::lock_guard lock(FCS);
            if (!HasPending())
                break;
        }
        if (Drain(until))
            continue;
        retry = retry.count() == 0 ? RetryDelayFirst : std::min(retry * 2, RetryDelayMax);
        if (clock::now() + retry >= until)
            break;
        std::this_thread::sleep_for(retry);
    }
    std::lock_guard lock(FCS);
    FIdle = !HasPending();
    FIdleCV.notify_all();
}

// ---------------------------------------------------------------------------
// Pruning

void PruneLogFiles(const std::string &ADir, const std::string &AModuleName, int AKeepCount) {
    try {
        std::vector<std::pair<std::string, std::string>> keys; // key, file name
        const std::string prefix = AModuleName + "_";
        // Listed and removed without following a link on the folder's path.
        for (const TSafeFolderEntry &entry : ListFolderSafely(ADir)) {
            const std::string &name = entry.Name;
            if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - 4, 4, ".log") != 0 || !entry.Stat.Regular)
                continue;
            std::string key = FormatDateTime(
                                  "yyyymmdd",
                                  UnixToLocalDateTime(static_cast<time_t>(entry.Stat.ModifiedSeconds))) +
                              "=" + name;
            keys.emplace_back(std::move(key), name);
        }
        const int count = static_cast<int>(keys.size());
        if (count <= AKeepCount + 2)
            return;
        std::sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
            return LowerCase(a.first) < LowerCase(b.first);
        });
        const int remove = count - AKeepCount + 1;
        for (int i = 0; i < remove && i < count; ++i) {
            try {
                RemoveSafely(JoinPath({ADir, keys[i].second}));
            } catch (const EFileStoreError &) {
                // skipped when it fails
            }
        }
    } catch (...) {
    }
}
