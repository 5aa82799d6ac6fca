#include "uVarnelDBWorker.h"

#include "uHVSafeFile.h"

#include "uHVVersion.h"

#include <QSqlDatabase>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace {

// The descriptor of the worker's end of the connection to its parent.
constexpr int WorkerFd = DatabaseWorkerFd;
// A block of rows ends after this many rows, this many bytes or this long,
// so that a block arrives within the row limit whenever rows do.
constexpr int BlockRows = 1000;
constexpr std::size_t BlockBytes = 256 * 1024;
constexpr auto BlockTime = std::chrono::milliseconds(100);
// Blocks asked for beyond the one in hand: the worker fetches them while
// the parent works through the rows it has.
constexpr std::size_t BlocksAhead = 2;
// What the parent waits beyond a limit, so that the worker, which bounds
// its own waits, normally reports first.
constexpr auto WorkerGrace = std::chrono::seconds(2);

std::mutex GProgramLock;
std::string GProgram;

// ---------------------------------------------------------------------------
// Messages: a 4-byte length, then the payload (a kind byte and fields).

class TWriter {
public:
    explicit TWriter(char AKind) { FData.push_back(AKind); }
    TWriter &U8(std::uint8_t v) { return Raw(&v, 1); }
    TWriter &U32(std::uint32_t v) { return Raw(&v, sizeof v); }
    TWriter &I64(std::int64_t v) { return Raw(&v, sizeof v); }
    TWriter &F64(double v) { return Raw(&v, sizeof v); }
    TWriter &Str(const std::string &v) {
        U32(static_cast<std::uint32_t>(v.size()));
        FData.append(v);
        return *this;
    }
    // Overwrites the field at AOffset (one written before).
    template <typename T> TWriter &Patch(std::size_t AOffset, T v) {
        std::memcpy(FData.data() + AOffset, &v, sizeof v);
        return *this;
    }
    const std::string &Data() const { return FData; }

private:
    TWriter &Raw(const void *p, std::size_t n) {
        FData.append(static_cast<const char *>(p), n);
        return *this;
    }
    std::string FData;
};

class TReader {
public:
    explicit TReader(std::string AData) : FData(std::move(AData)) {}
    char Kind() const { return FData.empty() ? '\0' : FData[0]; }
    std::uint8_t U8() { return Raw<std::uint8_t>(); }
    std::uint32_t U32() { return Raw<std::uint32_t>(); }
    std::int64_t I64() { return Raw<std::int64_t>(); }
    double F64() { return Raw<double>(); }
    std::string Str() {
        const std::uint32_t n = U32();
        Need(n);
        std::string v = FData.substr(FPos, n);
        FPos += n;
        return v;
    }
    // A string field left in place: its offset in Data() and its length.
    std::pair<std::uint32_t, std::uint32_t> Span() {
        const std::uint32_t n = U32();
        Need(n);
        const auto at = static_cast<std::uint32_t>(FPos);
        FPos += n;
        return {at, n};
    }
    const std::string &Data() const { return FData; }
    std::string TakeData() { return std::move(FData); }

private:
    template <typename T> T Raw() {
        Need(sizeof(T));
        T v;
        std::memcpy(&v, FData.data() + FPos, sizeof v);
        FPos += sizeof v;
        return v;
    }
    void Need(std::size_t n) const {
        if (FData.size() - FPos < n)
            throw EDatabaseError("The database worker sent a damaged message");
    }
    std::string FData;
    std::size_t FPos = 1;
};

// Moves ASize bytes in calls of AStep(offset, count), which returns what
// one send or read moved; false at the end of the stream or on an error.
template <typename TStep> bool MoveAll(std::size_t ASize, TStep &&AStep) {
    for (std::size_t done = 0; done < ASize;) {
        const ssize_t n = AStep(done, ASize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int AFd, const char *AData, std::size_t ASize) {
    return MoveAll(ASize, [&](std::size_t AAt, std::size_t ACount) {
        return ::send(AFd, AData + AAt, ACount, MSG_NOSIGNAL);
    });
}

bool SendMessage(int AFd, const TWriter &AMessage) {
    const std::uint32_t size = static_cast<std::uint32_t>(AMessage.Data().size());
    return SendAll(AFd, reinterpret_cast<const char *>(&size), sizeof size) &&
           SendAll(AFd, AMessage.Data().data(), size);
}

// Reads exactly ASize bytes; AReady is asked before each read whether to
// go on (it waits for the descriptor). False at the end of the stream or
// when AReady says no.
template <typename TReady> bool ReadAll(int AFd, char *AData, std::size_t ASize, TReady &&AReady) {
    return MoveAll(ASize, [&](std::size_t AAt, std::size_t ACount) -> ssize_t {
        if (!AReady())
            return 0;
        return ::read(AFd, AData + AAt, ACount);
    });
}

template <typename TReady> bool ReadMessage(int AFd, std::string &APayload, TReady &&AReady) {
    std::uint32_t size = 0;
    if (!ReadAll(AFd, reinterpret_cast<char *>(&size), sizeof size, AReady))
        return false;
    if (size == 0 || size > (1u << 30))
        return false;
    APayload.assign(size, '\0');
    return ReadAll(AFd, APayload.data(), size, AReady);
}

// A value of a row: kind byte and payload.
void WriteValue(TWriter &AOut, const QVariant &AValue) {
    if (AValue.isNull()) {
        AOut.U8('N');
        return;
    }
    switch (AValue.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        AOut.U8('I').I64(AValue.toLongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        AOut.U8('D').F64(AValue.toDouble());
        return;
    case QMetaType::QByteArray: {
        const QByteArray bytes = AValue.toByteArray();
        AOut.U8('B').Str(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        return;
    }
    default:
        AOut.U8('S').Str(AValue.toString().toStdString());
        return;
    }
}

// ---------------------------------------------------------------------------
// The parent's side.

// The worker process of one connection: started by Start, killed (and
// reaped) by Kill or the destructor.
class TWorkerProcess {
public:
    // The worker ends its connection properly when its end of the socket
    // closes; one that takes longer than 2 s is killed.
    ~TWorkerProcess() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
        for (int waited = 0; FPid > 0 && waited < 100; ++waited) {
            int status = 0;
            const pid_t done = ::waitpid(FPid, &status, WNOHANG);
            if (done == FPid || (done < 0 && errno != EINTR))
                FPid = -1;
            else
                ::usleep(20000);
        }
        Kill();
    }

    void Start() {
        const std::string program = DatabaseWorkerProgram();
        if (const std::string problem = WorkerProgramProblem(program); !problem.empty())
            throw EDatabaseError("The database worker program \"" + program +
                                 "\" cannot be run: " + problem);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw EDatabaseError("Cannot make the connection to the database worker");
        // Prepared before the fork: the child may only make
        // async-signal-safe calls until exec.
        const int high = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
        // No parent-death signal: it follows the thread that forks (the
        // store list opens its connection on a thread that ends at once),
        // not the process. A worker whose parent went away reads the end of
        // its connection, and its own waits are bounded.
        const pid_t pid = high < 0 ? -1 : ::fork();
        if (pid == 0) {
            if (::dup2(high, WorkerFd) != WorkerFd)
                ::_exit(127);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(pair[1]);
        if (high >= 0)
            ::close(high);
        if (pid < 0) {
            ::close(pair[0]);
            throw EDatabaseError("Cannot start the database worker \"" + program + "\"");
        }
        FPid = pid;
        FFd = pair[0];
    }

    void Kill() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Reap();
        }
    }

    // Requests are answered in the order they were sent. Send sends one
    // and returns its tag; Receive takes the answer to a tag, keeping the
    // answers to earlier requests that it reads on the way for their own
    // Receive (at most the blocks a statement asked for ahead) and
    // dropping those whose sender gave them up (Abandon).
    using TTag = std::uint64_t;
    TTag Send(const TWriter &ARequest) {
        if (FFd < 0)
            throw EDatabaseError("The database connection was ended by an earlier failure");
        // A worker that went away is found by the read of the answer.
        SendMessage(FFd, ARequest);
        FPending.push_back(++FLastTag);
        return FLastTag;
    }

    // Waits for the answer to ATag within AWait (its limit and step name
    // the error); raises EDatabaseError for an error answer, a limit, a
    // stop, or a worker that ended.
    TReader Receive(TTag ATag, TDatabaseWait &AWait, const std::string &AStep) {
        const auto ready = [&] {
            for (;;) {
                if (AWait.Ended())
                    return false;
                pollfd p{FFd, POLLIN, 0};
                const int n = ::poll(&p, 1, 100);
                if (n > 0)
                    return true;
                if (n < 0 && errno != EINTR)
                    return true; // the read reports it
            }
        };
        for (;;) {
            if (const auto parked = FParked.find(ATag); parked != FParked.end()) {
                std::string payload = std::move(parked->second);
                FParked.erase(parked);
                return Answer(std::move(payload));
            }
            if (FFd < 0)
                throw EDatabaseError("The database connection was ended by an earlier failure");
            if (std::find(FPending.begin(), FPending.end(), ATag) == FPending.end())
                throw EDatabaseError("No answer of the database worker is awaited");
            std::string payload;
            if (!ReadMessage(FFd, payload, ready))
                Lost(AWait, AStep);
            const TTag tag = FPending.front();
            FPending.pop_front();
            if (tag == ATag)
                return Answer(std::move(payload));
            if (FAbandoned.erase(tag) == 0)
                FParked.emplace(tag, std::move(payload));
        }
    }

    // The answer to ATag is not wanted any more.
    void Abandon(TTag ATag) {
        if (FParked.erase(ATag) == 0 &&
            std::find(FPending.begin(), FPending.end(), ATag) != FPending.end())
            FAbandoned.insert(ATag);
    }

    TReader Call(const TWriter &ARequest, TDatabaseWait &AWait, const std::string &AStep) {
        return Receive(Send(ARequest), AWait, AStep);
    }

private:
    static TReader Answer(std::string APayload) {
        TReader answer(std::move(APayload));
        if (answer.Kind() == 'Z') {
            const std::string message = answer.Str();
            throw EDatabaseError(message, answer.Str());
        }
        return answer;
    }

    // The answer could not be read: a limit or a stop (the worker is
    // killed), or a worker that went away, a crash of the driver as a
    // rule. A broken or garbled connection to a worker that still runs
    // ends it too, so that the reaping never waits (a dead worker keeps its
    // own status).
    [[noreturn]] void Lost(TDatabaseWait &AWait, const std::string &AStep) {
        FPending.clear();
        FParked.clear();
        FAbandoned.clear();
        if (AWait.Ended()) {
            Kill();
            AWait.Check();
        }
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
        if (FPid > 0)
            ::kill(FPid, SIGKILL);
        const std::string how = Reap();
        throw EDatabaseError("the database driver's process ended (" + how + ") while " + AStep);
    }

    std::string Reap() {
        if (FPid <= 0)
            return "already";
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
        if (WIFSIGNALED(status))
            return "signal " + std::to_string(WTERMSIG(status));
        return "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

    pid_t FPid = -1;
    int FFd = -1;
    TTag FLastTag = 0;
    std::deque<TTag> FPending; // sent, not yet answered, oldest first
    std::map<TTag, std::string> FParked;
    std::set<TTag> FAbandoned;
};

using TClock = std::chrono::steady_clock;

std::chrono::milliseconds Until(TClock::time_point ADeadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now());
}

// A value as the worker sent it; a text or bytes value stays in the block
// that brought it.
struct TValue {
    char Kind = 'N';
    std::int64_t Whole = 0;
    double Real = 0;
    std::uint32_t Offset = 0, Length = 0;
};

// The rows of a statement that runs in the worker, read in blocks. While
// the rows of one block are read, the worker already fetches the next
// ones (BlocksAhead).
class TWorkerRows : public TVarnelRows {
public:
    TWorkerRows(std::shared_ptr<TWorkerProcess> AWorker, std::uint32_t AId,
                std::vector<std::string> AColumns, std::string AName, TDatabaseLimits ALimits,
                TClock::time_point AFirstDeadline)
        : FWorker(std::move(AWorker)), FId(AId), FColumns(std::move(AColumns)), FName(std::move(AName)),
          FLimits(ALimits), FFirstDeadline(AFirstDeadline) {}

    ~TWorkerRows() override {
        // The worker closes its statement; a worker that is gone needs
        // nothing.
        try {
            AbandonAhead();
            if (!FEnded && !FFailed) {
                TDatabaseWait wait(nullptr, "closing " + FName, FLimits.RowSeconds,
                                   std::chrono::seconds(FLimits.RowSeconds) + WorkerGrace);
                TWriter request('X');
                request.U32(FId);
                FWorker->Call(request, wait, "closing " + FName);
            }
        } catch (...) {
        }
    }

    std::vector<std::string> ColumnNames() const override { return FColumns; }

    bool Next() override {
        if (FFailed)
            throw EDatabaseError("Reading rows: an earlier fetch of " + FName + " failed");
        if (FRow + 1 < FRowCount) {
            ++FRow;
            return true;
        }
        FRowCount = 0;
        while (FRowCount == 0 && !FEnded)
            FetchBlock();
        FRow = 0;
        return FRowCount > 0;
    }

    QVariant Value(int AIndex) const override {
        const TValue &v = At(AIndex);
        switch (v.Kind) {
        case 'I':
            return QVariant(static_cast<qlonglong>(v.Whole));
        case 'D':
            return QVariant(v.Real);
        case 'S':
            return QVariant(QString::fromUtf8(FBlock.data() + v.Offset, v.Length));
        case 'B':
            return QVariant(QByteArray(FBlock.data() + v.Offset, v.Length));
        default:
            return QVariant();
        }
    }

    bool Text7Bit(int AIndex, std::string &AText) const override {
        const TValue &v = At(AIndex);
        if (v.Kind != 'S')
            return false;
        const char *text = FBlock.data() + v.Offset;
        if (!std::all_of(text, text + v.Length, [](char c) { return (c & 0x80) == 0; }))
            return false;
        AText.assign(text, v.Length);
        return true;
    }

    bool Number(int AIndex, double &ANumber) const override {
        const TValue &v = At(AIndex);
        if (v.Kind == 'I')
            ANumber = static_cast<double>(v.Whole);
        else if (v.Kind == 'D')
            ANumber = v.Real;
        else if (v.Kind != 'S' || !PlainDecimal(std::string_view(FBlock).substr(v.Offset, v.Length), ANumber))
            return false;
        return true;
    }

private:
    const TValue &At(int AIndex) const {
        return FValues[FRow * FColumns.size() + static_cast<std::size_t>(AIndex)];
    }

    void AbandonAhead() {
        for (const TWorkerProcess::TTag tag : FAhead)
            FWorker->Abandon(tag);
        FAhead.clear();
    }

    void FetchBlock() {
        const bool first = !FFetched;
        FFetched = true;
        const std::string step = first ? "running " + FName : "reading rows of " + FName;
        const int limit = first ? FLimits.StatementSeconds : FLimits.RowSeconds;
        const auto remaining =
            first ? Until(FFirstDeadline) : std::chrono::milliseconds(std::chrono::seconds(limit));
        TDatabaseWait wait(nullptr, step, limit, remaining + WorkerGrace);
        TWriter request('F');
        request.U32(FId);
        try {
            if (FAhead.empty())
                FAhead.push_back(FWorker->Send(request));
            TReader block = FWorker->Receive(FAhead.front(), wait, step);
            FAhead.pop_front();
            FEnded = block.U8() != 0;
            // The next blocks are asked for before this one is unpacked.
            if (FEnded)
                AbandonAhead();
            else
                while (FAhead.size() < BlocksAhead)
                    FAhead.push_back(FWorker->Send(request));
            const std::uint32_t rows = block.U32();
            const std::uint32_t columns = block.U32();
            if (columns != FColumns.size())
                throw EDatabaseError("The database worker sent a damaged message");
            FValues.resize(std::size_t(rows) * columns);
            for (TValue &v : FValues) {
                v.Kind = static_cast<char>(block.U8());
                if (v.Kind == 'I')
                    v.Whole = block.I64();
                else if (v.Kind == 'D')
                    v.Real = block.F64();
                else if (v.Kind == 'S' || v.Kind == 'B')
                    std::tie(v.Offset, v.Length) = block.Span();
            }
            FBlock = block.TakeData();
            FRowCount = rows;
        } catch (...) {
            FFailed = true;
            AbandonAhead();
            throw;
        }
    }

    std::shared_ptr<TWorkerProcess> FWorker;
    std::uint32_t FId;
    std::vector<std::string> FColumns;
    std::string FName;
    TDatabaseLimits FLimits;
    TClock::time_point FFirstDeadline;
    // The block in hand: its message, its values row by row, the current
    // row.
    std::string FBlock;
    std::vector<TValue> FValues;
    std::size_t FRowCount = 0, FRow = 0;
    // The blocks asked for and not yet received, oldest first.
    std::deque<TWorkerProcess::TTag> FAhead;
    bool FFetched = false;
    bool FEnded = false;
    bool FFailed = false;
};

class TWorkerBackend : public TVarnelBackend {
public:
    explicit TWorkerBackend(TODBCOptions AOptions)
        : FOptions(std::move(AOptions)), FDialect(CreateODBCBackend([&] {
              TODBCOptions local = FOptions;
              local.SeparateProcess = false;
              return local;
          }())) {}

    QSqlDatabase Connect(const QString &AName, const TConnectionParams &AParams) const override {
        FWorker = std::make_shared<TWorkerProcess>();
        FWorker->Start();
        const TDatabaseLimits &limits = FOptions.Limits;
        TWriter request('C');
        request.Str(FOptions.Driver)
            .Str(FOptions.DataSourceAttribute)
            .Str(FOptions.Attributes)
            .I64(limits.LoginSeconds)
            .I64(limits.StatementSeconds)
            .I64(limits.RowSeconds)
            .Str(AParams.DataSource)
            .Str(AParams.UserId)
            .Str(AParams.Password)
            .I64(static_cast<std::int64_t>(FOptions.Dialect))
            .I64(FOptions.FetchRows);
        TDatabaseWait wait(nullptr, "logging in", limits.LoginSeconds,
                           std::chrono::seconds(limits.LoginSeconds) + WorkerGrace);
        FWorker->Call(request, wait, "logging in");
        // The dataset code wants a Qt connection of this thread; the real
        // one lives in the worker. This one is never opened.
        return QSqlDatabase::addDatabase(QStringLiteral("QODBC"), AName);
    }

    std::string DriverText(std::string_view ASQL) const override { return FDialect->DriverText(ASQL); }

    std::unique_ptr<TVarnelBackend> Clone() const override {
        return std::make_unique<TWorkerBackend>(FOptions);
    }

    // A count alongside runs in a worker of its own.
    bool CountsAlongside() const override { return FDialect->CountsAlongside(); }

    std::unique_ptr<TVarnelRows> Execute(const QSqlDatabase &, const std::string &ADriverText,
                                         const TStatementParams &AParams,
                                         const std::string &AName) const override {
        if (!FWorker)
            throw EDatabaseError("Not connected");
        const TDatabaseLimits &limits = FOptions.Limits;
        const auto firstDeadline = TClock::now() + std::chrono::seconds(limits.StatementSeconds);
        TWriter request('E');
        request.Str(ADriverText).Str(AName).U32(static_cast<std::uint32_t>(AParams.size()));
        for (const auto &[name, value] : AParams)
            request.Str(name).I64(value);
        const std::string step = "running " + AName;
        TDatabaseWait wait(nullptr, step, limits.StatementSeconds,
                           std::chrono::seconds(limits.StatementSeconds) + WorkerGrace);
        TReader answer = FWorker->Call(request, wait, step);
        const std::uint32_t id = answer.U32();
        std::vector<std::string> columns(answer.U32());
        for (std::string &column : columns)
            column = answer.Str();
        // The first block adds the worker's grace itself.
        return std::make_unique<TWorkerRows>(FWorker, id, std::move(columns), AName, limits,
                                             firstDeadline);
    }

private:
    TODBCOptions FOptions;
    // The in-process backend, for the statement text only.
    std::unique_ptr<TVarnelBackend> FDialect;
    mutable std::shared_ptr<TWorkerProcess> FWorker;
};

// ---------------------------------------------------------------------------
// The worker's side.

class TWorkerServer {
public:
    explicit TWorkerServer(int AFd) : FFd(AFd) {}

    int Run() {
        std::string payload;
        while (ReadMessage(FFd, payload, [] { return true; })) {
            TReader request(std::move(payload));
            try {
                if (!Reply(Serve(request)))
                    break;
            } catch (const EDatabaseError &e) {
                if (!Reply(TWriter('Z').Str(e.what()).Str(e.SqlState())))
                    break;
            } catch (const std::exception &e) {
                if (!Reply(TWriter('Z').Str(e.what()).Str("")))
                    break;
            }
        }
        FStatements.clear();
        FCore.reset();
        return 0;
    }

    // A wait on the server that reached its limit answers the request in
    // hand with the limit's error and ends the worker (on the watch
    // thread), before the driver meets a broken connection, which psqlODBC
    // may meet with a crash in the middle of a streamed answer. Answers are
    // sent whole under GReplyLock, so the error never lands inside another.
    static void AnswerLimitAndEnd(int AFd, const std::string &AText) {
        GReplyLock.lock(); // held until the process ends
        SendMessage(AFd, TWriter('Z').Str(AText).Str(""));
        ::_exit(0);
    }

private:
    bool Reply(const TWriter &AAnswer) {
        std::lock_guard lock(GReplyLock);
        return SendMessage(FFd, AAnswer);
    }

    static inline std::mutex GReplyLock;

    TWriter Serve(TReader &ARequest) {
        switch (ARequest.Kind()) {
        case 'C': {
            TODBCOptions options;
            options.SeparateProcess = false; // this is the separate process
            options.Driver = ARequest.Str();
            options.DataSourceAttribute = ARequest.Str();
            options.Attributes = ARequest.Str();
            options.Limits.LoginSeconds = static_cast<int>(ARequest.I64());
            options.Limits.StatementSeconds = static_cast<int>(ARequest.I64());
            options.Limits.RowSeconds = static_cast<int>(ARequest.I64());
            TConnectionParams params;
            params.DataSource = ARequest.Str();
            params.UserId = ARequest.Str();
            params.Password = ARequest.Str();
            // What the connection does after its login and how it fetches
            // follow the data source's dialect and the block size.
            options.Dialect = static_cast<TODBCDialect>(ARequest.I64());
            options.FetchRows = static_cast<int>(ARequest.I64());
            FStatements.clear();
            FCore.reset();
            FCore = OpenConnectionCore(params, CreateODBCBackend(options));
            return TWriter('K');
        }
        case 'E': {
            if (!FCore)
                throw EDatabaseError("Not connected");
            const std::string text = ARequest.Str();
            const std::string name = ARequest.Str();
            TStatementParams params;
            for (std::uint32_t n = ARequest.U32(); n > 0; --n) {
                std::string param = ARequest.Str();
                params[param] = static_cast<int>(ARequest.I64());
            }
            auto rows = FCore->Backend->Execute(FCore->Db, text, params, name);
            const std::vector<std::string> columns = rows->ColumnNames();
            const std::uint32_t id = ++FLastId;
            FStatements[id] = {std::move(rows), static_cast<int>(columns.size())};
            TWriter answer('K');
            answer.U32(id).U32(static_cast<std::uint32_t>(columns.size()));
            for (const std::string &column : columns)
                answer.Str(column);
            return answer;
        }
        case 'F': {
            const std::uint32_t id = ARequest.U32();
            const auto it = FStatements.find(id);
            if (it == FStatements.end()) {
                // A block asked for ahead of a statement that has ended
                // since (or failed): it has no more rows.
                if (id == 0 || id > FLastId)
                    throw EDatabaseError("No statement is open");
                TWriter answer('R');
                answer.U8(1).U32(0).U32(0);
                return answer;
            }
            TVarnelRows &rows = *it->second.Rows;
            const int columns = it->second.Columns;
            // Whether the rows ended and how many came go in front once known.
            TWriter values('R');
            values.U8(0).U32(0).U32(static_cast<std::uint32_t>(columns));
            std::uint32_t count = 0;
            bool ended = false;
            const auto start = TClock::now();
            std::string text;
            try {
                while (count < BlockRows && values.Data().size() < BlockBytes &&
                       TClock::now() - start < BlockTime) {
                    if (!rows.Next()) {
                        ended = true;
                        break;
                    }
                    for (int i = 0; i < columns; ++i) {
                        // 7-bit text as it is, without a QVariant.
                        if (rows.Text7Bit(i, text))
                            values.U8('S').Str(text);
                        else
                            WriteValue(values, rows.Value(i));
                    }
                    ++count;
                }
            } catch (...) {
                FStatements.erase(it);
                throw;
            }
            if (ended)
                FStatements.erase(it);
            values.Patch(1, static_cast<std::uint8_t>(ended ? 1 : 0)).Patch(2, count);
            return values;
        }
        case 'X':
            FStatements.erase(ARequest.U32());
            return TWriter('K');
        default:
            throw EDatabaseError("Unknown request to the database worker");
        }
    }

    struct TStatement {
        std::unique_ptr<TVarnelRows> Rows;
        int Columns = 0;
    };

    int FFd;
    std::shared_ptr<TConnectionCore> FCore;
    // The open statements by their number; declared after FCore so they go
    // first.
    std::map<std::uint32_t, TStatement> FStatements;
    std::uint32_t FLastId = 0;
};

} // namespace

void SetDatabaseWorkerProgram(std::string APath) {
    std::lock_guard lock(GProgramLock);
    GProgram = std::move(APath);
}

std::string DatabaseWorkerProgram() {
    {
        std::lock_guard lock(GProgramLock);
        if (!GProgram.empty())
            return GProgram;
    }
    const std::string self = ProgramFilePath();
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string("./") : self.substr(0, slash + 1)) +
           "varnel-dbworker";
}

std::string WorkerProgramProblem(const std::string &program) {
    try {
        const TSafeEntry entry = LocateSafely(program);
        if (!entry.Folder.OnlyOursToWrite())
            return "its folder " + entry.Folder.Path() + " may be changed by others than root and this account";
        struct stat st {};
        if (::fstatat(entry.Folder.Handle(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return SysErrorMessage(errno);
        if (!S_ISREG(st.st_mode))
            return "it is not a regular file";
        if (!OnlyOursToChange(st.st_uid, st.st_mode))
            return "it may be changed by others than root and this account";
        if ((st.st_mode & 0111) == 0)
            return "it is not executable";
        return {};
    } catch (const EFileStoreError &e) {
        return e.Reason();
    }
}

std::unique_ptr<TVarnelBackend> CreateWorkerODBCBackend(TODBCOptions AOptions) {
    return std::make_unique<TWorkerBackend>(std::move(AOptions));
}

int RunDatabaseWorker(int AFd) {
    SetDatabaseExpiryHandler(
        [AFd](const std::string &AText) { TWorkerServer::AnswerLimitAndEnd(AFd, AText); });
    return TWorkerServer(AFd).Run();
}
