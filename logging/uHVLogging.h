// The trace logger: one per process, reached through the unit-level
// procedures below. A line is built in the caller's thread and handed to a
// writer thread that stamps it and appends it to the day's log file
// "<module>_yyyymmdd.log" in LogDir (see uHVLogThread.h).
//
// Line format: "yyyy-mm-dd hh:nn:ss.zzz | " + tag + "|" + area cut or
// padded to 50 characters + "| " + message.
//
// Every procedure may be called from any thread, never throws, and does
// nothing before InitLogging or after DoneLogging.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "uHVDateTime.h"

// The six type tags, 9 characters each.
inline constexpr const char *LogTagInfo = " INFO    ";
inline constexpr const char *LogTagDebug = " DEBUG   ";
inline constexpr const char *LogTagError = " ERROR   ";
inline constexpr const char *LogTagWarning = " WARNING ";
inline constexpr const char *LogTagEnter = " >> ENTER";
inline constexpr const char *LogTagExit = " << EXIT ";

void LogMessage(int ALevel, std::string_view AMsg, std::string_view AType, std::string_view AArea);
void LogEnter(int ALevel, std::string_view AArea, std::string_view AProcID = "");
void LogExit(int ALevel, std::string_view AArea, std::string_view AProcID = "");
void LogValue(int ALevel, std::string_view AValueName, std::string_view AValue, int ADots,
              std::string_view AType, std::string_view AArea);
void LogDebug(std::string_view AMsg, std::string_view AMethod);
// Class name of E, " in ", AMethod, ": ", message (level 0, ERROR, empty area).
void LogException(const std::exception &E, std::string_view AMethod, std::string_view AProcID = "");
void LogInfo(int ALevel, std::string_view AMsg, std::string_view AArea);
void LogError(std::string_view AMsg, std::string_view AMethod);
// A line without its timestamp: tag, "|", the area cut or padded to
// AreaWidth, "| ", message.
std::string LogLineText(std::string_view AMsg, std::string_view AType, std::string_view AArea);

// Creates the process logger when there is none, then starts it (once).
void InitLogging(const std::string &AModuleName, bool AIncludeTime);
// Ends and frees the process logger: what is queued is written first,
// within a short deadline.
void DoneLogging();
void ApplyLogLevel(int Value);
// The process logger's threshold, or -1 without one.
int CurrentLogLevel();
void ApplyLoggingEnabled(bool Value);

// ---------------------------------------------------------------------------
// Unit-level settings. Readable and writable from any thread; a change
// applies to the next operation that reads it (the next file open, the next
// pruning pass, the next logger or writer created).

// Log directory, with a trailing "/". Initially "logs/"; the first
// StartLogging turns that into ExeDir() + "logs/".
std::string LogDir();
void SetLogDir(const std::string &AValue);
// When not empty, StartLogging writes "duvevirizader.log" there.
std::string TraceLogDir();
void SetTraceLogDir(const std::string &AValue);
// The start-of-log header carries the machine block.
bool LogMachineInfo();
void SetLogMachineInfo(bool AValue);
// Pruning keeps KeepLogCount - 1 files once more than KeepLogCount + 2 exist.
int KeepLogCount();
void SetKeepLogCount(int AValue);
int DefaultLogLevel();
bool DefaultLoggingEnabled();
int DefaultQueueLimit();
void SetDefaultQueueLimit(int AValue);
int DefaultFlushLimit();
void SetDefaultFlushLimit(int AValue);
int AreaWidth();
void SetAreaWidth(int AValue);

// Reads the switches "loglevel", "logmachine" and "tracelogdir" from the
// command line. Runs once at program start-up; tests call it again after
// SetProgramArguments.
void ReadLoggingSwitches();

class TLogThread;
class TLogOutput;

// One logger: a module name, a threshold and, while started, an output and
// a writer thread. log and everything built on it may be called from any
// thread at the same time, also while another thread starts or ends the
// logger; StartLogging/EndLogging and the property writes may be called
// from any thread. No method throws.
class THVLogger {
public:
    // Opens nothing; joins LoggerList.
    THVLogger(std::string AModuleName, bool AIncludeTime);
    // Ends logging when started; leaves LoggerList. No other thread may be
    // using the logger.
    ~THVLogger();
    THVLogger(const THVLogger &) = delete;
    THVLogger &operator=(const THVLogger &) = delete;

    // The one writing operation: filter, build the text, queue it. A full
    // queue makes it wait (see TLogThread::Enqueue).
    void log(int ALevel, std::string_view AMsg, std::string_view AType, std::string_view AArea);
    void logenter(int ALevel, std::string_view AArea, std::string_view AProcID = "");
    void logexit(int ALevel, std::string_view AArea, std::string_view AProcID = "");
    // Name, dots up to ADots characters, value.
    void logvalue(int ALevel, std::string_view AValueName, std::string_view AValue, int ADots,
                  std::string_view AType, std::string_view AArea);
    void logvalue(int ALevel, std::string_view AValueName, std::int64_t AValue, int ADots,
                  std::string_view AType, std::string_view AArea);
    void logvalue(int ALevel, std::string_view AValueName, double AValue, int ADots,
                  std::string_view AType, std::string_view AArea);
    void logvalue(int ALevel, std::string_view AValueName, bool AValue, int ADots,
                  std::string_view AType, std::string_view AArea);
    // nullptr logs "NIL", an empty list "[empty]", otherwise one line per
    // item: ADots blanks, "[index] ", item.
    void logvalue(int ALevel, std::string_view AValueName, const std::vector<std::string> *AValue,
                  int ADots, std::string_view AType, std::string_view AArea);
    // Keeps string literals away from the bool overload.
    void logvalue(int ALevel, std::string_view AValueName, const char *AValue, int ADots,
                  std::string_view AType, std::string_view AArea) {
        logvalue(ALevel, AValueName, std::string_view(AValue ? AValue : ""), ADots, AType, AArea);
    }
    void logvalue(int ALevel, std::string_view AValueName, int AValue, int ADots,
                  std::string_view AType, std::string_view AArea) {
        logvalue(ALevel, AValueName, static_cast<std::int64_t>(AValue), ADots, AType, AArea);
    }
    void dbg(std::string_view AMsg, std::string_view AMethod);
    void exc(const std::exception &E, std::string_view AMethod, std::string_view AProcID = "");
    void err(std::string_view AMsg, std::string_view AMethod);
    void info(int ALevel, std::string_view AMsg, std::string_view AArea);
    void warn(int ALevel, std::string_view AMsg, std::string_view AArea);

    // Creates the output and the writer and writes the start-of-log header;
    // nothing when already started.
    void StartLogging();
    // Writes what is queued (for at most about 2 s), stops the writer,
    // releases the output and leaves LoggerList.
    void EndLogging();

    const std::string &ModuleName() const { return FModuleName; }
    bool IncludeTime() const { return FIncludeTime; }
    TDateTime StartTime() const { return FStartTime; }
    int LogLevel() const { return FLogLevel.load(std::memory_order_relaxed); }
    void SetLogLevel(int AValue) { FLogLevel.store(AValue, std::memory_order_relaxed); }
    bool LoggingEnabled() const { return FLoggingEnabled.load(std::memory_order_relaxed); }
    void SetLoggingEnabled(bool AValue) {
        FLoggingEnabled.store(AValue, std::memory_order_relaxed);
    }
    bool LoggingStarted() const { return FLogThread.load(std::memory_order_acquire) != nullptr; }
    int QueueLimit() const;
    void SetQueueLimit(int AValue);
    int FlushLimit() const;
    void SetFlushLimit(int AValue);
    int QueueSize() const;
    std::string OutputPath() const;
    std::string LastError() const;
    // Lines dropped because the queue stayed full while the writer could not
    // write; 0 without a writer.
    std::uint64_t DroppedLines() const;
    // Waits until everything logged so far is in the file (tests,
    // benchmarks); false on time-out or when not started.
    bool WaitUntilWritten(std::chrono::milliseconds ATimeout);

private:
    void WriteHeader();

    std::string FModuleName;
    bool FIncludeTime;
    std::atomic<TLogThread *> FLogThread{nullptr};
    std::unique_ptr<TLogOutput> FLogOutput;
    std::atomic<int> FLogLevel;
    std::atomic<bool> FLoggingEnabled;
    TDateTime FStartTime = 0;
    std::atomic<int> FQueueLimit;
    std::atomic<int> FFlushLimit;

    // Serialises StartLogging, EndLogging and the readers of the output.
    mutable std::mutex FStateLock;
    // Writers that were stopped; kept until the logger goes, because a
    // caller may still be inside Enqueue of one.
    std::vector<std::unique_ptr<TLogThread>> FRetired;
};

// Every live logger, in order of creation. Thread-safe.
class TLoggerList {
public:
    void Add(THVLogger *ALogger);
    void Remove(THVLogger *ALogger);
    bool Contains(const THVLogger *ALogger) const;
    int Count() const;
    // Removes and returns the newest logger, or nullptr.
    THVLogger *TakeLast();

private:
    mutable std::mutex FLock;
    std::vector<THVLogger *> FItems;
};

TLoggerList &LoggerList();

// The logger behind the unit-level procedures, or nullptr. The pointer is
// for inspection only (tests): it is freed by DoneLogging.
THVLogger *GlobalLogger();
