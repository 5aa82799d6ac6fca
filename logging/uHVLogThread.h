// The log writer: a background thread that takes finished line texts from
// a queue, puts the timestamp in front of each and appends them to the
// day's log file through a log output.
//
// Threads: Enqueue may be called from any thread. Everything else on
// TLogThread (Start, Stop, the limits and counters) may be called from any
// thread too; the output's Open/Close/Flush/Write run only in the writer
// thread while the writer runs, and the owner releases the output only
// after Stop has joined the writer.
#pragma once

#include "uHVDateTime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Abstract log output: one file at a time, named after the module and the
// day. Open, close, flush and write are serialised by the output's own lock.
class TLogOutput {
public:
    TLogOutput(std::string AModuleName, bool AIncludeTime);
    virtual ~TLogOutput() = default;
    TLogOutput(const TLogOutput &) = delete;
    TLogOutput &operator=(const TLogOutput &) = delete;

    // Raise EFOpenError (open) or EInOutError (close, flush) on failure.
    void OpenLog();
    void CloseLog();
    // Closes and opens again, which moves to a new file after midnight.
    void FlushLog();
    // Appends one line and its line end; false when the line was not taken
    // (the output is closed, or earlier text still cannot reach the disk).
    // Never raises.
    virtual bool WriteMsg(std::string_view msg) = 0;

    const std::string &ModuleName() const { return FModuleName; }
    bool IncludeTime() const { return FIncludeTime; }
    // Full path of the current (or last) file; empty before the first open.
    std::string Filename() const;
    bool IsOpen() const;

protected:
    virtual void DoCloseLog() = 0;
    virtual void DoOpenLog() = 0;
    // Sets FFilename for the current day (moving FStartTime to today when
    // the day has changed). Called with FCS held.
    void BuildFileName();

    std::string FLastError;
    std::string FModuleName;
    bool FIncludeTime;
    TDateTime FStartTime;
    std::string FFilename;
    mutable std::mutex FCS;
    bool FOpen = false;
};

// The file form of the output: Windows-1252 text with CR LF line ends,
// appended to an existing file or to a new one made mode 0660 (the group
// reads and appends, others do not); a symbolic link at the file's name is
// never followed (the open fails instead). Text is
// buffered here and handed to the file with write(2) in large blocks. Text
// that could not be written stays in the buffer (up to BufferCap bytes)
// and goes out with the next successful flush, so a failing disk loses
// nothing and writes nothing twice.
class THandleLogOutput : public TLogOutput {
public:
    using TLogOutput::TLogOutput;
    ~THandleLogOutput() override;

    bool WriteMsg(std::string_view msg) override;

    static constexpr std::size_t FlushThreshold = 64 * 1024;
    static constexpr std::size_t BufferCap = 1024 * 1024;

protected:
    void DoCloseLog() override;
    void DoOpenLog() override;

private:
    // Hands the buffer to the file; false when some of it could not be
    // written (what is left stays buffered).
    bool WriteBuffer();

    int ofd = -1;
    std::string FBuffer;
};

// The writer thread with its queue. The caller of Enqueue pays one lock and
// one append; the thread drains the queue in batches.
class TLogThread {
public:
    // ALogOutput must outlive the writer (until Stop returns).
    explicit TLogThread(TLogOutput *ALogOutput);
    ~TLogThread(); // stops the writer when still running
    TLogThread(const TLogThread &) = delete;
    TLogThread &operator=(const TLogThread &) = delete;

    // Queues one line (without timestamp). While the queue holds QueueLimit
    // lines or more the caller waits in 10 ms steps for a writer that
    // works; once the writer's last attempt has failed (a full disk, a file
    // that will not open or close) the line is dropped at once and counted
    // in DroppedLines, without waiting, until a write reaches the file
    // again. When the writer has written nothing for FullQueueStallLimit the
    // line is dropped as well, and from then on every line that meets a
    // full queue is dropped at once until the writer writes again, so a
    // stuck log holds up one caller once, not every call. Once it writes
    // again, the writer logs how many lines were dropped (a WARNING). After
    // Stop the line is dropped silently.
    void Enqueue(std::string AMsg);

    // Asks the writer to stop: it writes what is queued, for at most
    // ADrainLimit, then ends; Stop joins it. Idempotent.
    void Stop(std::chrono::milliseconds ADrainLimit = std::chrono::milliseconds(2000));
    bool Stopping() const { return FStop.load(std::memory_order_acquire); }

    int QueueLimit() const { return FQueueLimit.load(std::memory_order_relaxed); }
    void SetQueueLimit(int AValue) { FQueueLimit.store(AValue, std::memory_order_relaxed); }
    int FlushLimit() const { return FFlushLimit.load(std::memory_order_relaxed); }
    void SetFlushLimit(int AValue) { FFlushLimit.store(AValue, std::memory_order_relaxed); }
    // Lines queued and not yet handed to the output.
    int QueueSize() const { return FQueueSize.load(std::memory_order_relaxed); }
    std::uint64_t DroppedLines() const { return FDropped.load(std::memory_order_relaxed); }
    std::uint64_t WrittenLines() const { return FWritten.load(std::memory_order_relaxed); }
    // Text of the last failure: the exception's class name, ": ", message.
    std::string LastError() const;

    // Waits until everything queued so far has been written and the file
    // closed (the writer is asleep with nothing to do); false on time-out.
    // For tests and benchmarks.
    bool WaitUntilIdle(std::chrono::milliseconds ATimeout);

    // How long a caller at a full queue waits without the writer making
    // progress before its line is dropped.
    static void SetFullQueueStallLimit(std::chrono::milliseconds AValue);
    static std::chrono::milliseconds FullQueueStallLimit();

    // Retry delays after a failed open or write: doubling from the first
    // to the last.
    static constexpr std::chrono::milliseconds RetryDelayFirst{10};
    static constexpr std::chrono::milliseconds RetryDelayMax{1000};

private:
    void Execute();
    // One drain: open, write every queued line, close. False on a failure
    // (the lines not written stay queued). AStopAt bounds the drain.
    bool Drain(std::chrono::steady_clock::time_point AStopAt);
    bool HasPending(); // FCS held
    void TakeIncoming(); // FCS held, FBatch consumed
    void SetLastError(const std::string &AText);
    void PruneLogs();
    // Timestamp "yyyy-mm-dd hh:nn:ss.zzz | " for now into FLine.
    void StampLine();
    void CountWritten(std::size_t ALines);
    // Writes the count of lines dropped since the last such line, if any;
    // false when the output did not take it.
    bool WriteDroppedCount();

    TLogOutput *FLogOutput;

    std::mutex FCS;
    std::condition_variable FWake;
    std::condition_variable FIdleCV;
    std::vector<std::string> FIncoming; // guarded by FCS
    bool FIdle = true;                  // guarded by FCS
    bool FStarted = false;              // guarded by FCS
    std::atomic<bool> FStop{false};
    std::chrono::steady_clock::time_point FDrainUntil; // guarded by FCS
    std::thread FThread;

    std::atomic<int> FQueueSize{0};
    std::atomic<int> FQueueLimit;
    std::atomic<int> FFlushLimit;
    std::atomic<std::uint64_t> FDropped{0};
    std::atomic<std::uint64_t> FWritten{0};
    // WrittenLines() + 1 at the moment a caller gave up waiting for the
    // writer; 0 before that.
    std::atomic<std::uint64_t> FGaveUpAt{0};
    // The writer's last open, write or close failed and nothing has reached
    // the file since.
    std::atomic<bool> FFailing{false};

    mutable std::mutex FErrorLock;
    std::string FLastError;

    // Writer-thread state.
    std::vector<std::string> FBatch;
    std::size_t FBatchPos = 0;
    std::size_t FUncounted = 0;
    std::uint64_t FReportedDropped = 0;
    int FLinesSinceFlush = 0;
    std::string FLine;
    std::int64_t FStampSecond = -1;
    std::string FStampPrefix;
};

// Deletes the oldest "<module>_*.log" files of ADir when more than
// AKeepCount + 2 exist, leaving AKeepCount - 1; files that cannot be
// deleted are skipped. Never raises.
void PruneLogFiles(const std::string &ADir, const std::string &AModuleName, int AKeepCount);
