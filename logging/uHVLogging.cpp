/*
 * Builds the log line text and runs the process's loggers on top of the writer thread: a logger
 * owns one file output and one TLogThread, and its log methods filter by level, format "type|area|
 * message", echo the line to the journal and queue it. Unit-level procedures reach a single global
 * logger under a shared lock, while InitLogging and DoneLogging create, start, end and free it
 * under an exclusive one, so a logger is never freed mid-call. Every logger registers in a list,
 * so the shutdown object can end and free those still alive when the program exits. Settings live
 * in atomics or under GSettingsLock and give their defaults to loggers created later.
 */
#include "uHVLogging.h"

#include "uHVExceptions.h"
#include "uHVGeneral.h"
#include "uHVJournal.h"
#include "uHVLogHeader.h"
#include "uHVLogThread.h"
#include "uHVSafeFile.h"
#include "uHVVisibleText.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Unit-level settings

std::mutex GSettingsLock; // guards the two directory strings
// The exact value "logs/" is the unresolved default: StartLogging replaces it with the program
// folder plus "logs/"; any other value is used as set.
std::string GLogDir = "logs/";
// Empty means StartLogging writes no trace file.
std::string GTraceLogDir;
std::atomic<bool> GLogMachineInfo{false};
std::atomic<int> GKeepLogCount{30};
// Copied into each logger when it is constructed; ApplyLogLevel updates it as well, so later
// loggers follow the switch.
std::atomic<int> GDefaultLogLevel{1};
std::atomic<bool> GDefaultLoggingEnabled{true};
// Both limits are handed to each new writer in StartLogging.
std::atomic<int> GDefaultQueueLimit{100000};
std::atomic<int> GDefaultFlushLimit{100};
// Width of the area column in characters, read once for every formatted line.
std::atomic<int> GAreaWidth{50};

// The process logger. The unit-level procedures hold the lock shared while
// they use the logger; DoneLogging takes it exclusively to unhook it, so a
// logger is never freed under a caller.
std::shared_mutex GGlobalLock;
// Owned here: set by InitLogging, cleared by DoneLogging or the shutdown object, and read only
// with GGlobalLock held.
THVLogger *GGlobalLogger = nullptr;
// Serialises InitLogging and DoneLogging with each other.
std::mutex GLifecycleLock;

// The row of 86 "=" signs above and below "START OF LOG" in the header.
const std::string HeaderRule(86, '=');

// Appends the area cut to, or padded to, AWidth characters (not bytes: a
// UTF-8 sequence counts once and is never cut).
void AppendArea(std::string &AText, std::string_view AArea, int AWidth) {
    // i counts bytes and chars counts characters. Example, area "Größe" at width 4: "ö" and "ß"
    // are two bytes each, so the loop stops at i = 6 and appends "Größ". At width 0 or less,
    // nothing is appended and no padding is added.
    std::size_t i = 0;
    int chars = 0;
    while (i < AArea.size() && chars < AWidth) {
        ++i;
        // Continuation bytes (10xxxxxx) are skipped with their lead byte, so the cut always falls
        // at the start of a character.
        while (i < AArea.size() && (static_cast<unsigned char>(AArea[i]) & 0xC0) == 0x80)
            ++i;
        ++chars;
    }
    AText.append(AArea.data(), i);
    // A short area is padded: "DB" at width 5 becomes "DB   ", which keeps the message column
    // aligned.
    if (chars < AWidth)
        AText.append(static_cast<std::size_t>(AWidth - chars), ' ');
}

// Name padded with dots to ADots characters so the values line up: "Port" at 8 gives "Port....". A
// longer name is kept whole and gets no dots.
std::string WithDots(std::string_view AName, int ADots) {
    std::string text(AName);
    // Dots count characters, as the area column does.
    int chars = 0;
    // Each non-continuation byte starts a character, so a UTF-8 sequence counts once.
    for (unsigned char c : AName)
        if ((c & 0xC0) != 0x80)
            ++chars;
    if (chars < ADots)
        text.append(static_cast<std::size_t>(ADots - chars), '.');
    return text;
}

// "[" + id + "] " + text.
std::string Bracketed(std::string_view AProcID, std::string_view AText) {
    std::string s;
    // The 3 extra bytes are "[", "]" and the space.
    s.reserve(AProcID.size() + AText.size() + 3);
    s += '[';
    s.append(AProcID);
    s.append("] ");
    s.append(AText);
    return s;
}

// Writes one line naming the log folder into a fixed file in the trace folder. O_TRUNC replaces
// what an earlier run wrote there. Any failure is swallowed, because the trace file is optional.
void WriteTraceFile(const std::string &ATraceDir, const std::string &ALogDir) {
    try {
        // Never through a link planted in its place, never into a FIFO.
        const std::string path = JoinPath({ATraceDir, "duvevirizader.log"});
        TSafeFile file =
            TSafeFile::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0640, TSafeFile::NeverFollow);
        file.WriteAll("LogDir = \"" + ALogDir + "\"\r\n");
    } catch (...) {
    }
}

} // namespace

// Formats the text of one log line without its timestamp, for example type "INFO", area "Main",
// width 6 and message "hi" give "INFO|Main  | hi". The writer thread uses it for its dropped-lines
// warning as well.
std::string LogLineText(std::string_view AMsg, std::string_view AType, std::string_view AArea) {
    // Read once so that the reserve and the padding use the same width even if SetAreaWidth runs
    // meanwhile. A negative width counts as 0 for the reserve.
    const int width = AreaWidth();
    std::string text;
    text.reserve(AType.size() + AArea.size() + static_cast<std::size_t>(std::max(width, 0)) +
                 AMsg.size() + 3);
    text.append(AType);
    text += '|';
    // Messages and areas carry outside text (server replies, database
    // texts, file names, settings values): its control characters are shown
    // escaped, so that a log viewed on a terminal cannot be driven by it and
    // no line can be forged. A CR LF pair stays a line break (the settings
    // dump is one message of many lines).
    if (NeedsVisibleText(AArea))
        AppendArea(text, VisibleText(AArea), width);
    else
        AppendArea(text, AArea, width);
    text.append("| ");
    if (NeedsVisibleText(AMsg, true))
        text.append(VisibleText(AMsg, true));
    else
        text.append(AMsg);
    return text;
}

// ---------------------------------------------------------------------------
// Settings accessors

std::string LogDir() {
    // The strings are not atomic, so every read and write takes GSettingsLock. Readers get a copy.
    std::lock_guard lock(GSettingsLock);
    return GLogDir;
}
void SetLogDir(const std::string &AValue) {
    std::lock_guard lock(GSettingsLock);
    GLogDir = AValue;
}
std::string TraceLogDir() {
    std::lock_guard lock(GSettingsLock);
    return GTraceLogDir;
}
void SetTraceLogDir(const std::string &AValue) {
    std::lock_guard lock(GSettingsLock);
    GTraceLogDir = AValue;
}
bool LogMachineInfo() { return GLogMachineInfo.load(); }
void SetLogMachineInfo(bool AValue) { GLogMachineInfo.store(AValue); }
int KeepLogCount() { return GKeepLogCount.load(); }
void SetKeepLogCount(int AValue) { GKeepLogCount.store(AValue); }
int DefaultLogLevel() { return GDefaultLogLevel.load(); }
bool DefaultLoggingEnabled() { return GDefaultLoggingEnabled.load(); }
int DefaultQueueLimit() { return GDefaultQueueLimit.load(); }
void SetDefaultQueueLimit(int AValue) { GDefaultQueueLimit.store(AValue); }
int DefaultFlushLimit() { return GDefaultFlushLimit.load(); }
void SetDefaultFlushLimit(int AValue) { GDefaultFlushLimit.store(AValue); }
// Relaxed, because it is read for every line and only the value itself matters.
int AreaWidth() { return GAreaWidth.load(std::memory_order_relaxed); }
void SetAreaWidth(int AValue) { GAreaWidth.store(AValue); }

// ---------------------------------------------------------------------------
// TLoggerList

void TLoggerList::Add(THVLogger *ALogger) {
    // Registry of live loggers, filled by the constructor. Add does not check for duplicates, and
    // Remove erases every occurrence of the pointer.
    std::lock_guard lock(FLock);
    FItems.push_back(ALogger);
}
void TLoggerList::Remove(THVLogger *ALogger) {
    std::lock_guard lock(FLock);
    FItems.erase(std::remove(FItems.begin(), FItems.end(), ALogger), FItems.end());
}
bool TLoggerList::Contains(const THVLogger *ALogger) const {
    std::lock_guard lock(FLock);
    return std::find(FItems.begin(), FItems.end(), ALogger) != FItems.end();
}
int TLoggerList::Count() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FItems.size());
}
// Pops the entry, so a logger taken here is already unlisted when its destructor or EndLogging
// calls Remove, which then finds nothing.
THVLogger *TLoggerList::TakeLast() {
    std::lock_guard lock(FLock);
    if (FItems.empty())
        return nullptr;
    THVLogger *last = FItems.back();
    FItems.pop_back();
    return last;
}

TLoggerList &LoggerList() {
    // A function-local static, built on first use; GUnitStarted touches it early so that it
    // outlives the shutdown object.
    static TLoggerList list;
    return list;
}

// Null before InitLogging and after DoneLogging.
THVLogger *GlobalLogger() {
    std::shared_lock lock(GGlobalLock);
    return GGlobalLogger;
}

// ---------------------------------------------------------------------------
// THVLogger

THVLogger::THVLogger(std::string AModuleName, bool AIncludeTime)
    : FModuleName(std::move(AModuleName)), FIncludeTime(AIncludeTime),
      FLogLevel(DefaultLogLevel()), FLoggingEnabled(DefaultLoggingEnabled()),
      FQueueLimit(DefaultQueueLimit()), FFlushLimit(DefaultFlushLimit()) {
    // The start time is taken only when the file name carries a time.
    if (FIncludeTime)
        FStartTime = Now();
    // Registered so that the shutdown object can end a logger nobody deleted.
    LoggerList().Add(this);
}

// Ends a running logger and unregisters it; exceptions cannot leave the destructor.
THVLogger::~THVLogger() {
    try {
        if (LoggingStarted())
            EndLogging();
        LoggerList().Remove(this);
    } catch (...) {
    }
}

// Filters by level first, so a line above FLogLevel costs neither formatting nor a lock.
void THVLogger::log(int ALevel, std::string_view AMsg, std::string_view AType,
                    std::string_view AArea) {
    if (ALevel > FLogLevel.load(std::memory_order_relaxed))
        return;
    // The acquire load pairs with the release store in StartLogging, so a non-null writer always
    // comes with a built output. It is null before StartLogging and after EndLogging, and the line
    // is then dropped silently.
    TLogThread *writer = FLogThread.load(std::memory_order_acquire);
    if (!writer)
        return;
    try {
        std::string line = LogLineText(AMsg, AType, AArea);
        // The line goes to the journal before it is queued, so it still reaches the journal when
        // Enqueue drops it.
        EchoToJournal(AType, line);
        writer->Enqueue(std::move(line));
    } catch (...) {
    }
}

void THVLogger::logenter(int ALevel, std::string_view AArea, std::string_view AProcID) {
    try {
        // The message is "BEGIN", or "[id] BEGIN" when a process ID is given, with the enter tag.
        if (AProcID.empty())
            log(ALevel, "BEGIN", LogTagEnter, AArea);
        else
            log(ALevel, Bracketed(AProcID, "BEGIN"), LogTagEnter, AArea);
    } catch (...) {
    }
}

void THVLogger::logexit(int ALevel, std::string_view AArea, std::string_view AProcID) {
    try {
        if (AProcID.empty())
            log(ALevel, "END", LogTagExit, AArea);
        else
            log(ALevel, Bracketed(AProcID, "END"), LogTagExit, AArea);
    } catch (...) {
    }
}

// Logs "name" padded with dots and followed by the value: "Port", 6 dots and "8080" give
// "Port..8080".
void THVLogger::logvalue(int ALevel, std::string_view AValueName, std::string_view AValue, int ADots,
                         std::string_view AType, std::string_view AArea) {
    // Same level test as log, made early so that no text is built for a line that would be
    // filtered out.
    if (ALevel > LogLevel())
        return;
    try {
        std::string text = WithDots(AValueName, ADots);
        text.append(AValue);
        log(ALevel, text, AType, AArea);
    } catch (...) {
    }
}

void THVLogger::logvalue(int ALevel, std::string_view AValueName, std::int64_t AValue, int ADots,
                         std::string_view AType, std::string_view AArea) {
    if (ALevel > LogLevel())
        return;
    try {
        // The temporary string returned by to_string lives until the end of this call, which
        // covers the nested logvalue.
        logvalue(ALevel, AValueName, std::string_view(std::to_string(AValue)), ADots, AType, AArea);
    } catch (...) {
    }
}

void THVLogger::logvalue(int ALevel, std::string_view AValueName, double AValue, int ADots,
                         std::string_view AType, std::string_view AArea) {
    if (ALevel > LogLevel())
        return;
    try {
        // printf follows the program's numeric locale for the separator.
        char buf[64];
        // "%.6f" always gives six decimals: 2.5 becomes "2.500000".
        std::snprintf(buf, sizeof buf, "%.6f", AValue);
        logvalue(ALevel, AValueName, std::string_view(buf), ADots, AType, AArea);
    } catch (...) {
    }
}

void THVLogger::logvalue(int ALevel, std::string_view AValueName, bool AValue, int ADots,
                         std::string_view AType, std::string_view AArea) {
    // No level test here; the string overload it calls makes it.
    logvalue(ALevel, AValueName, std::string_view(AValue ? "True" : "False"), ADots, AType, AArea);
}

// A null list logs "NIL" and an empty one "[empty]". Otherwise each element gets its own line "[i]
// element", indented by ADots spaces, and the name is not printed: {"a","b"} with ADots 2 gives "
// [0] a" and "  [1] b".
void THVLogger::logvalue(int ALevel, std::string_view AValueName,
                         const std::vector<std::string> *AValue, int ADots, std::string_view AType,
                         std::string_view AArea) {
    if (ALevel > LogLevel())
        return;
    try {
        if (!AValue) {
            logvalue(ALevel, AValueName, std::string_view("NIL"), ADots, AType, AArea);
        } else if (AValue->empty()) {
            logvalue(ALevel, AValueName, std::string_view("[empty]"), ADots, AType, AArea);
        } else {
            const std::string indent(static_cast<std::size_t>(std::max(ADots, 0)), ' ');
            for (std::size_t i = 0; i < AValue->size(); ++i)
                log(ALevel, indent + "[" + std::to_string(i) + "] " + (*AValue)[i], AType, AArea);
        }
    } catch (...) {
    }
}

// Debug lines need the enabled switch as well as level 9. Without the switch they are dropped
// before the level test.
void THVLogger::dbg(std::string_view AMsg, std::string_view AMethod) {
    if (LoggingEnabled())
        log(9, AMsg, LogTagDebug, AMethod);
}

// Logs at level 0 with the error tag and an empty area. The text is the exception's class name,
// "[id]" in front when given, and " in method: message" only when AMethod is not empty, so without
// a method E.what() is not logged.
void THVLogger::exc(const std::exception &E, std::string_view AMethod, std::string_view AProcID) {
    if (0 > LogLevel())
        return;
    try {
        std::string text =
            AProcID.empty() ? ExceptionClassName(E) : Bracketed(AProcID, ExceptionClassName(E));
        if (!AMethod.empty()) {
            text += " in ";
            text.append(AMethod);
            text += ": ";
            text += E.what();
        }
        log(0, text, LogTagError, "");
    } catch (...) {
    }
}

// Errors always use level 0, so they pass any level that is not negative.
void THVLogger::err(std::string_view AMsg, std::string_view AMethod) {
    log(0, AMsg, LogTagError, AMethod);
}

void THVLogger::info(int ALevel, std::string_view AMsg, std::string_view AArea) {
    log(ALevel, AMsg, LogTagInfo, AArea);
}

void THVLogger::warn(int ALevel, std::string_view AMsg, std::string_view AArea) {
    log(ALevel, AMsg, LogTagWarning, AArea);
}

// Idempotent: a logger whose output exists returns at once. FStateLock serialises this with
// EndLogging and with the limit setters. Any failure leaves the logger without a writer and writes
// no header.
void THVLogger::StartLogging() {
    try {
        std::lock_guard lock(FStateLock);
        if (FLogOutput)
            return;
        std::string dir;
        {
            std::lock_guard slock(GSettingsLock);
            // Resolved under the settings lock, so two loggers starting together cannot both
            // rewrite the default.
            if (GLogDir == "logs/")
                GLogDir = ExeDir() + "logs/";
            dir = GLogDir;
        }
        // The trace file names the folder as resolved, before the folder is made.
        if (std::string trace = TraceLogDir(); !trace.empty())
            WriteTraceFile(trace, dir);
        // One level; a failure shows when the file is opened. The group
        // reads and writes the logs, others do not; an existing folder keeps
        // its mode.
        // No link is followed on the way (the installation's folder may be
        // one the group writes).
        try {
            // A failure is ignored here, because the open in the writer reports it through
            // LastError.
            MakeFolderSafely(dir, 0770);
        } catch (const EFileStoreError &) {
        }

        // The output is built before the writer, because the writer keeps a raw pointer to it and
        // must never see it missing.
        FLogOutput = std::make_unique<THandleLogOutput>(FModuleName, FIncludeTime);
        auto writer = std::make_unique<TLogThread>(FLogOutput.get());
        writer->SetQueueLimit(DefaultQueueLimit());
        writer->SetFlushLimit(DefaultFlushLimit());
        // The writer is published last with a release store, and ownership passes to the atomic
        // raw pointer; EndLogging takes it back.
        FLogThread.store(writer.release(), std::memory_order_release);
    } catch (...) {
        return;
    }
    // Called after FStateLock is released. The header goes through the normal log path like any
    // other line.
    WriteHeader();
}

void THVLogger::WriteHeader() {
    // Every header line uses level 0 with the info tag and an empty area, so the header appears at
    // any level that is not negative.
    auto line = [this](std::string_view AMsg) { log(0, AMsg, LogTagInfo, ""); };
    try {
        line("");
        line(HeaderRule);
        line("START OF LOG");
        line(HeaderRule);
        line("");
        line("LogLevel = " + std::to_string(LogLevel()));
        line("");
        std::vector<std::string> block;
        try {
            block = SystemBlockLines(LogMachineInfo());
        } catch (...) {
            // A failed collection becomes one placeholder line so that the rest of the header is
            // still written.
            block = {"*** full system information could not be obtained ***"};
        }
        for (const auto &l : block)
            line(l);
        line("");
        line(OSDescription());
    } catch (...) {
    }
}

// The exchange comes first, so new log calls find no writer and return. A caller that loaded the
// pointer before the exchange may still be inside Enqueue.
void THVLogger::EndLogging() {
    try {
        std::lock_guard lock(FStateLock);
        TLogThread *writer = FLogThread.exchange(nullptr, std::memory_order_acq_rel);
        if (writer) {
            // Writes what is queued (bounded), then joins the thread. The
            // object stays: a caller may still be inside its Enqueue.
            writer->Stop();
            // Kept in FRetired instead of being deleted, for the caller that may still be in
            // Enqueue.
            FRetired.emplace_back(writer);
        }
        // Freed only after Stop has joined the writer, as TLogThread requires of its output's
        // owner.
        FLogOutput.reset();
    } catch (...) {
    }
    // Outside the try, so the logger is unlisted even when ending it failed.
    LoggerList().Remove(this);
}

int THVLogger::QueueLimit() const { return FQueueLimit.load(); }

// Stored on the logger and passed to a running writer, under FStateLock so that the writer cannot
// be started or ended meanwhile.
void THVLogger::SetQueueLimit(int AValue) {
    std::lock_guard lock(FStateLock);
    FQueueLimit.store(AValue);
    if (TLogThread *writer = FLogThread.load())
        writer->SetQueueLimit(AValue);
}

int THVLogger::FlushLimit() const { return FFlushLimit.load(); }

void THVLogger::SetFlushLimit(int AValue) {
    std::lock_guard lock(FStateLock);
    FFlushLimit.store(AValue);
    if (TLogThread *writer = FLogThread.load())
        writer->SetFlushLimit(AValue);
}

// Without a running writer the getters report 0, an empty text or false, never an error.
int THVLogger::QueueSize() const {
    std::lock_guard lock(FStateLock);
    TLogThread *writer = FLogThread.load();
    return writer ? writer->QueueSize() : 0;
}

std::string THVLogger::OutputPath() const {
    std::lock_guard lock(FStateLock);
    return FLogOutput ? FLogOutput->Filename() : std::string();
}

std::string THVLogger::LastError() const {
    std::lock_guard lock(FStateLock);
    TLogThread *writer = FLogThread.load();
    return writer ? writer->LastError() : std::string();
}

std::uint64_t THVLogger::DroppedLines() const {
    std::lock_guard lock(FStateLock);
    TLogThread *writer = FLogThread.load();
    return writer ? writer->DroppedLines() : 0;
}

bool THVLogger::WaitUntilWritten(std::chrono::milliseconds ATimeout) {
    std::lock_guard lock(FStateLock);
    TLogThread *writer = FLogThread.load();
    return writer && writer->WaitUntilIdle(ATimeout);
}

// ---------------------------------------------------------------------------
// Unit-level procedures

void LogMessage(int ALevel, std::string_view AMsg, std::string_view AType, std::string_view AArea) {
    // The shared lock is held for the whole call, so DoneLogging's exclusive lock waits until the
    // call returns and the logger cannot be freed under it.
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->log(ALevel, AMsg, AType, AArea);
}

void LogEnter(int ALevel, std::string_view AArea, std::string_view AProcID) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->logenter(ALevel, AArea, AProcID);
}

void LogExit(int ALevel, std::string_view AArea, std::string_view AProcID) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->logexit(ALevel, AArea, AProcID);
}

void LogValue(int ALevel, std::string_view AValueName, std::string_view AValue, int ADots,
              std::string_view AType, std::string_view AArea) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->logvalue(ALevel, AValueName, AValue, ADots, AType, AArea);
}

void LogDebug(std::string_view AMsg, std::string_view AMethod) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->dbg(AMsg, AMethod);
}

void LogException(const std::exception &E, std::string_view AMethod, std::string_view AProcID) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->exc(E, AMethod, AProcID);
}

void LogInfo(int ALevel, std::string_view AMsg, std::string_view AArea) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->info(ALevel, AMsg, AArea);
}

void LogError(std::string_view AMsg, std::string_view AMethod) {
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->err(AMsg, AMethod);
}

// GLifecycleLock keeps a concurrent DoneLogging out. A second call reuses the existing logger, and
// its StartLogging returns at once when it is already started. Exceptions are swallowed.
void InitLogging(const std::string &AModuleName, bool AIncludeTime) {
    try {
        std::lock_guard life(GLifecycleLock);
        THVLogger *logger;
        {
            std::unique_lock lock(GGlobalLock);
            if (!GGlobalLogger)
                GGlobalLogger = new THVLogger(AModuleName, AIncludeTime);
            logger = GGlobalLogger;
        }
        // Outside the exclusive lock: the header is logged through the
        // procedures' own path; DoneLogging cannot free it meanwhile.
        logger->StartLogging();
    } catch (...) {
    }
}

// The order matters: end the logger (drain, join, free the output), unhook it under the exclusive
// lock, which waits for calls still in progress, then delete it.
void DoneLogging() {
    try {
        std::lock_guard life(GLifecycleLock);
        THVLogger *logger;
        {
            std::shared_lock lock(GGlobalLock);
            logger = GGlobalLogger;
        }
        if (!logger)
            return;
        // Ending first lets callers waiting at a full queue give up, so the
        // exclusive lock below is not held up by them.
        logger->EndLogging();
        {
            std::unique_lock lock(GGlobalLock);
            GGlobalLogger = nullptr;
        }
        delete logger;
    } catch (...) {
    }
}

// The value is stored as the default for loggers created later and also applied to the current
// global logger.
void ApplyLogLevel(int Value) {
    GDefaultLogLevel.store(Value);
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->SetLogLevel(Value);
}

// -1 when no global logger exists.
int CurrentLogLevel() {
    std::shared_lock lock(GGlobalLock);
    return GGlobalLogger ? GGlobalLogger->LogLevel() : -1;
}

void ApplyLoggingEnabled(bool Value) {
    GDefaultLoggingEnabled.store(Value);
    std::shared_lock lock(GGlobalLock);
    if (GGlobalLogger)
        GGlobalLogger->SetLoggingEnabled(Value);
}

// Reads the loglevel, logmachine and tracelogdir switches, each introduced by "-" or "/". A
// loglevel switch also sets the enabled flag: "-loglevel 3" gives level 3 with logging enabled,
// "-loglevel 0" gives level 0 with it disabled. A non-numeric value leaves the level as it was but
// still sets the flag from it.
void ReadLoggingSwitches() {
    try {
        std::string level = Trim(CmdLineSwitchValue("loglevel", "-/", true));
        if (!level.empty()) {
            if (auto v = TryStrToInt(level))
                ApplyLogLevel(*v);
            ApplyLoggingEnabled(DefaultLogLevel() != 0);
        }
        std::string machine = Trim(CmdLineSwitchValue("logmachine", "-/", true));
        if (!machine.empty()) {
            char c = machine[0];
            // Only a first character of "1", "T" or "Y", as compared, turns machine information
            // on; any other value turns it off.
            SetLogMachineInfo(c == '1' || c == 'T' || c == 'Y');
            // Machine information forces logging on; turning it off leaves the enabled default as
            // it was.
            ApplyLoggingEnabled(DefaultLoggingEnabled() || LogMachineInfo());
        }
        std::string trace = Trim(CmdLineSwitchValue("tracelogdir", "-/", true));
        if (!trace.empty())
            SetTraceLogDir(trace);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Unit start-up and shutdown

namespace {

// Ends and frees every logger still alive when the program ends, then
// clears the directories.
struct TLoggingShutdown {
    // The global logger is unhooked first, so the unit procedures stop using it. It is then ended
    // and freed through the list, together with every other logger still registered.
    ~TLoggingShutdown() {
        try {
            {
                std::unique_lock lock(GGlobalLock);
                GGlobalLogger = nullptr;
            }
            while (THVLogger *logger = LoggerList().TakeLast()) {
                if (logger->LoggingStarted())
                    logger->EndLogging();
                // The destructor's Remove finds nothing, because TakeLast has already popped the
                // entry.
                delete logger;
            }
            // The folders are cleared last, after no writer is left that could read them.
            SetLogDir("");
            SetTraceLogDir("");
        } catch (...) {
        }
    }
};

// Routes the utility unit's debug output through LogDebug, so it goes through the global logger
// under its lock.
void UtilDebugLog(std::string_view AMsg, std::string_view AMethod) { LogDebug(AMsg, AMethod); }

// Runs once, while the unit's statics are initialised. Statics built before `shutdown` below are
// destroyed after it, so the logger list is still there when the loggers are ended.
[[maybe_unused]] const bool GUnitStarted = [] {
    LoggerList();
    // The writer uses the clock, the formatter and the program directory
    // up to the end; touching them now makes their own state outlive the
    // shutdown object below.
    (void)Now();
    (void)FormatDateTime("yyyy", 0);
    (void)ExeDir();
    // The switches are read here, before any logger can exist, so the first logger created already
    // has their defaults.
    ReadLoggingSwitches();
    SetUtilDebugLogProc(&UtilDebugLog);
    // Built last, so it is destroyed before everything touched above.
    static TLoggingShutdown shutdown;
    return true;
}();

} // namespace
