#include "uHVServiceHost.h"

#include "uHVFileStore.h"
#include "uHVJournal.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A client gets this long to send its one request line.
constexpr int RequestReadTimeoutMs = 2000;

// Write end of the self-pipe that turns SIGTERM/SIGINT into a stop request.
std::atomic<int> SignalPipeWrite{-1};

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const int fd = SignalPipeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void PrintError(const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::string ErrnoText(const std::string &what, int err) {
    return what + ": " + SysErrorMessage(err);
}

// Reads one "control=<n>" line from a fresh connection.
bool ReadRequest(int fd, int &control) {
    std::string text;
    char buffer[64];
    while (text.find('\n') == std::string::npos && text.size() < 64) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, RequestReadTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    const size_t newline = text.find('\n');
    if (newline == std::string::npos || text.compare(0, 8, "control=") != 0)
        return false;
    try {
        size_t used = 0;
        const std::string number = text.substr(8, newline - 8);
        control = std::stoi(number, &used);
        return used == number.size();
    } catch (const std::exception &) {
        return false;
    }
}

// Tells systemd about the service's state (a unit of Type=notify waits for
// READY=1). Best effort: the service works the same without it.
void NotifySystemd(const std::string &socketPath, const char *message) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    ssize_t n;
    do {
        n = ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&address), length);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

// How often the service feeds systemd's watchdog, in ms: twice per period
// and at least every 10 s; 0 when systemd set no watchdog for this process
// (WATCHDOG_USEC, and WATCHDOG_PID when it is set).
long long WatchdogFeedIntervalMs() {
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec)
        return 0;
    if (const char *pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        char *end = nullptr;
        const long long value = std::strtoll(pid, &end, 10);
        if (*end != '\0' || value != static_cast<long long>(::getpid()))
            return 0;
    }
    char *end = nullptr;
    const long long micros = std::strtoll(usec, &end, 10);
    if (*end != '\0' || micros <= 0)
        return 0;
    return std::clamp(micros / 2000, 1LL, 10000LL);
}

long long SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One line of the status text or the journal: CR and LF made blanks.
std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

void SendReply(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

// Everything the running service shares between the main thread (control
// channel, signals) and the service thread (callbacks). FLock guards
// FStatus, FStateBeforeControl and FReceiver; the status file is written
// under it so that the file always shows the latest status.
struct TService::TRuntime {
    explicit TRuntime(TService &owner) : FOwner(owner) {}

    TService &FOwner;
    mutable std::mutex FLock;
    TServiceStatus FStatus;
    int FStateBeforeControl = SERVICE_RUNNING;
    QObject *FReceiver = nullptr; // lives on the service thread while it serves
    std::atomic<bool> FStopOnStart{false};
    std::atomic<bool> FExecuteFailed{false};
    bool FStartRefused = false; // service thread only until it ends
    // systemd's notification socket ($NOTIFY_SOCKET, read before the
    // service thread starts); empty when systemd did not start us.
    std::string FNotifySocket;
    bool FEnded = false;            // guarded by FLock: the run files are going
    bool FReadyNotified = false;    // guarded by FLock
    bool FStoppingNotified = false; // guarded by FLock
    // The last run's result for the status text ("Last run <end>: ..."), and
    // the journal line of a run whose next run is not reported yet; both
    // guarded by FLock.
    std::string FLastRun;
    std::string FPendingRun;
    // systemd's watchdog: feed interval (0: none; set before the service
    // thread starts) and when it was last fed (steady clock, ms).
    long long FWatchdogFeedMs = 0;
    std::atomic<long long> FWatchdogFedAt{0};

    // Any thread: WATCHDOG=1, at most once per feed interval unless forced.
    void FeedWatchdog(bool force) {
        if (FWatchdogFeedMs <= 0)
            return;
        const long long now = SteadyMs();
        long long last = FWatchdogFedAt.load();
        do {
            if (!force && now - last < FWatchdogFeedMs)
                return;
        } while (!FWatchdogFedAt.compare_exchange_weak(last, now));
        NotifySystemd(FNotifySocket, "WATCHDOG=1");
    }

    // Caller holds FLock: the unit's status text from the last run and the
    // next run.
    void NotifyStatusTextLocked() {
        std::string text = FLastRun.empty() ? std::string("No run since the start") : FLastRun;
        if (!FStatus.NextRun.empty())
            text += "; next run " + FStatus.NextRun;
        NotifySystemd(FNotifySocket, ("STATUS=" + text).c_str());
    }

    // Caller holds FLock.
    void SetStatusLocked(int state, int checkPoint, int waitHint) {
        if (state == SERVICE_RUNNING && !FReadyNotified) {
            FReadyNotified = true;
            NotifySystemd(FNotifySocket, "READY=1");
        } else if (state == SERVICE_STOP_PENDING && !FStoppingNotified) {
            FStoppingNotified = true;
            NotifySystemd(FNotifySocket, "STOPPING=1");
        }
        FStatus.CurrentState = state;
        FStatus.CheckPoint = checkPoint;
        FStatus.WaitHint = waitHint;
        try {
            WriteServiceStatus(FOwner.FAttributes.Name, FStatus);
        } catch (const std::exception &e) {
            LogException(e, "TService.ReportStatus");
        }
    }
    void SetStatus(int state, int checkPoint, int waitHint) {
        std::lock_guard guard(FLock);
        SetStatusLocked(state, checkPoint, waitHint);
    }

    // Main thread: decides on a control request, marks the pending state and
    // queues the request for the service thread.
    int AcceptControl(int control, TServiceStatus &reply) {
        std::lock_guard guard(FLock);
        const TServiceAttributes &attributes = FOwner.FAttributes;
        const int current = FStatus.CurrentState;
        int error = NO_ERROR;
        int pending = 0;
        switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            break;
        case SERVICE_CONTROL_STOP:
            if (!attributes.AllowStop)
                error = ERROR_INVALID_SERVICE_CONTROL;
            else if (current != SERVICE_RUNNING && current != SERVICE_PAUSED)
                error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            else
                pending = SERVICE_STOP_PENDING;
            break;
        case SERVICE_CONTROL_PAUSE:
            if (!attributes.AllowPause)
                error = ERROR_INVALID_SERVICE_CONTROL;
            else if (current == SERVICE_RUNNING)
                pending = SERVICE_PAUSE_PENDING;
            else if (current != SERVICE_PAUSED)
                error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            break;
        case SERVICE_CONTROL_CONTINUE:
            if (!attributes.AllowPause)
                error = ERROR_INVALID_SERVICE_CONTROL;
            else if (current == SERVICE_PAUSED)
                pending = SERVICE_CONTINUE_PENDING;
            else if (current != SERVICE_RUNNING)
                error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            break;
        default:
            error = ERROR_INVALID_SERVICE_CONTROL;
        }
        if (error == NO_ERROR && (pending != 0 || control == SERVICE_CONTROL_INTERROGATE)) {
            if (!FReceiver) {
                error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            } else {
                if (pending != 0) {
                    FStateBeforeControl = current;
                    SetStatusLocked(pending, 1, attributes.WaitHint);
                }
                QMetaObject::invokeMethod(
                    FReceiver, [this, control] { Dispatch(control); }, Qt::QueuedConnection);
            }
        }
        reply = FStatus;
        return error;
    }

    // Main thread: SIGTERM or SIGINT.
    void StopFromSignal() {
        {
            std::lock_guard guard(FLock);
            if (FStatus.CurrentState == SERVICE_START_PENDING) {
                FStopOnStart = true; // acted upon once the start has finished
                return;
            }
        }
        TServiceStatus ignored;
        AcceptControl(SERVICE_CONTROL_STOP, ignored);
    }

    // Service thread: runs the callback of a queued request.
    void Dispatch(int control) {
        int before;
        {
            std::lock_guard guard(FLock);
            before = FStateBeforeControl;
        }
        switch (control) {
        case SERVICE_CONTROL_STOP: {
            bool stopped = true;
            RunCallback("ServiceStop", [&] { FOwner.ServiceStop(stopped); }, stopped);
            if (stopped) {
                FOwner.FTerminated = true;
                SetStatus(SERVICE_STOP_PENDING, 2, FOwner.FAttributes.WaitHint);
            } else {
                SetStatus(before, 0, 0);
            }
            break;
        }
        case SERVICE_CONTROL_PAUSE: {
            bool paused = true;
            RunCallback("ServicePause", [&] { FOwner.ServicePause(paused); }, paused);
            SetStatus(paused ? SERVICE_PAUSED : before, 0, 0);
            break;
        }
        case SERVICE_CONTROL_CONTINUE: {
            bool continued = true;
            RunCallback("ServiceContinue", [&] { FOwner.ServiceContinue(continued); }, continued);
            SetStatus(continued ? SERVICE_RUNNING : before, 0, 0);
            break;
        }
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard guard(FLock);
            SetStatusLocked(FStatus.CurrentState, FStatus.CheckPoint, FStatus.WaitHint);
            break;
        }
        default:
            break;
        }
    }

    template <typename F> void RunCallback(const char *name, F &&call, bool &outFlag) {
        try {
            call();
        } catch (const std::exception &e) {
            LogException(e, std::string("TService.") + name);
            outFlag = false;
        } catch (...) {
            LogMessage(0, "Unknown exception", LogTagError, std::string("TService.") + name);
            outFlag = false;
        }
    }

    // The service thread's whole life.
    void ServiceThreadMain() {
        // Gives this thread its Qt event dispatcher: queued calls, timers and
        // ProcessRequests work on it from here on.
        QEventLoop dispatcher;
        QObject receiver;
        {
            std::lock_guard guard(FLock);
            FReceiver = &receiver;
        }
        // Fed from this thread's events: a thread that no longer comes back
        // to them starves it.
        QTimer watchdog;
        if (FWatchdogFeedMs > 0) {
            watchdog.setInterval(static_cast<int>(FWatchdogFeedMs));
            QObject::connect(&watchdog, &QTimer::timeout, [this] { FeedWatchdog(true); });
            watchdog.start();
            FeedWatchdog(true);
        }
        bool started = true;
        RunCallback("ServiceStart", [&] { FOwner.ServiceStart(started); }, started);
        if (started) {
            SetStatus(SERVICE_RUNNING, 0, 0);
            if (FStopOnStart) {
                TServiceStatus ignored;
                AcceptControl(SERVICE_CONTROL_STOP, ignored);
            }
            try {
                FOwner.ServiceExecute();
                FOwner.ProcessRequests(false);
            } catch (const std::exception &e) {
                LogException(e, "TService.ServiceExecute");
                FExecuteFailed = true;
            } catch (...) {
                LogMessage(0, "Unknown exception", LogTagError, "TService.ServiceExecute");
                FExecuteFailed = true;
            }
        } else {
            FStartRefused = true;
        }
        std::lock_guard guard(FLock);
        FReceiver = nullptr;
        if (FStatus.CurrentState != SERVICE_STOP_PENDING)
            SetStatusLocked(SERVICE_STOP_PENDING, 1, FOwner.FAttributes.WaitHint);
    }

    // Main thread: one connection on the control socket.
    void ServeConnection(int listenHandle) {
        const int fd = ::accept4(listenHandle, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int control = 0;
        TServiceStatus reply;
        int error;
        std::string peer;
        if (!ControlPeerAllowed(fd, peer)) {
            LogMessage(1,
                       "Control request of " + peer + " refused: only root, the service's account" +
                           " and members of the group " + ServiceControlGroupName +
                           " may control the service.",
                       LogTagWarning, "TService.Control");
            std::lock_guard guard(FLock);
            reply = FStatus;
            error = ERROR_ACCESS_DENIED;
        } else if (!ReadRequest(fd, control)) {
            ::close(fd);
            return;
        } else {
            error = AcceptControl(control, reply);
        }
        SendReply(fd, FormatControlReply(error, reply));
        ::close(fd);
    }
};

std::mutex TService::FServingLock;
std::weak_ptr<TService::TRuntime> TService::FServing;

std::shared_ptr<TService::TRuntime> TService::ServingRuntime() {
    std::lock_guard guard(FServingLock);
    return FServing.lock();
}

void ReportServiceNextRun(const std::string &text) {
    const std::shared_ptr<TService::TRuntime> runtime = TService::ServingRuntime();
    if (!runtime)
        return;
    const std::string line = OneLine(text);
    std::string journal;
    {
        std::lock_guard guard(runtime->FLock);
        if (runtime->FEnded)
            return;
        if (!runtime->FPendingRun.empty()) {
            journal = runtime->FPendingRun + "; next run " + line;
            runtime->FPendingRun.clear();
        } else if (runtime->FStatus.NextRun == line) {
            return;
        }
        if (runtime->FStatus.NextRun != line) {
            runtime->FStatus.NextRun = line;
            const TServiceStatus &status = runtime->FStatus;
            runtime->SetStatusLocked(status.CurrentState, status.CheckPoint, status.WaitHint);
        }
        runtime->NotifyStatusTextLocked();
    }
    if (!journal.empty())
        JournalInfo(journal);
}

void ReportServiceRunResult(const std::string &endTime, const std::string &summary) {
    const std::shared_ptr<TService::TRuntime> runtime = TService::ServingRuntime();
    if (!runtime)
        return;
    std::string earlier;
    {
        std::lock_guard guard(runtime->FLock);
        if (runtime->FEnded)
            return;
        // A result whose next run never came (the schedule failed) is not
        // held back by the next one.
        earlier.swap(runtime->FPendingRun);
        runtime->FLastRun = "Last run " + OneLine(endTime) + " " + OneLine(summary);
        runtime->FPendingRun = "Run " + OneLine(summary);
        runtime->NotifyStatusTextLocked();
    }
    if (!earlier.empty())
        JournalInfo(earlier);
}

void ReportServiceAlive() {
    if (const std::shared_ptr<TService::TRuntime> runtime = TService::ServingRuntime())
        runtime->FeedWatchdog(false);
}

TService::TService(TServiceAttributes attributes) : FAttributes(std::move(attributes)) {}

TService::~TService() = default;

int TService::Status() const {
    if (!FRuntime)
        return SERVICE_STOPPED;
    std::lock_guard guard(FRuntime->FLock);
    return FRuntime->FStatus.CurrentState;
}

void TService::ProcessRequests(bool WaitForMessage) {
    if (!WaitForMessage) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    while (!Terminated())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TService::ReportProgress(int waitHint) {
    if (!FRuntime)
        return;
    std::lock_guard guard(FRuntime->FLock);
    const TServiceStatus &status = FRuntime->FStatus;
    if (status.CurrentState == SERVICE_RUNNING || status.CurrentState == SERVICE_PAUSED)
        return; // only pending states carry progress
    FRuntime->SetStatusLocked(status.CurrentState, status.CheckPoint + 1,
                              waitHint > 0 ? waitHint : FAttributes.WaitHint);
}

int TService::Serve() {
    // Whoever started it and with whatever umask: what the service creates
    // is shared with its group and never with others, as under its unit.
    ::umask(0007);
    const std::string &name = FAttributes.Name;
    const std::string socketPath = ServiceRunFile(name, ".sock");
    const std::string statePath = ServiceRunFile(name, ".state");
    try {
        ForceServiceRunDir();
    } catch (const std::exception &e) {
        PrintError(e.what());
        return 1;
    }
    // Held for the life of the process: one running instance per service.
    TFileLock instance(ServiceRunFile(name, ".lock"));
    try {
        if (!instance.TryLock(TFileLock::Exclusive)) {
            PrintError("Service \"" + name + "\": " + ServiceErrorText(ERROR_SERVICE_ALREADY_RUNNING));
            return 2;
        }
    } catch (const std::exception &e) {
        PrintError(e.what());
        return 1;
    }

    static int appArgc = 1;
    static char appName[] = "service";
    static char *appArgv[] = {appName, nullptr};
    std::unique_ptr<QCoreApplication> ownApp;
    if (!QCoreApplication::instance())
        ownApp = std::make_unique<QCoreApplication>(appArgc, appArgv);

    FTerminated = false;
    FRuntime = std::make_shared<TRuntime>(*this);
    TRuntime &runtime = *FRuntime;
    {
        std::lock_guard guard(FServingLock);
        FServing = FRuntime;
    }
    if (const char *notify = std::getenv("NOTIFY_SOCKET")) {
        runtime.FNotifySocket = notify;
        runtime.FWatchdogFeedMs = WatchdogFeedIntervalMs();
    }
    runtime.FStatus.Pid = static_cast<long>(::getpid());
    runtime.FStatus.StartTime = ProcessStartTime(runtime.FStatus.Pid).value_or(0);
    runtime.FStatus.AcceptStop = FAttributes.AllowStop;
    runtime.FStatus.AcceptPause = FAttributes.AllowPause;
    runtime.SetStatus(SERVICE_START_PENDING, 1, FAttributes.WaitHint);

    const auto cleanUp = [&] {
        {
            std::lock_guard guard(FServingLock);
            FServing.reset();
        }
        std::string pending;
        {
            // A report still under way finds the service ended and writes
            // no status file after it is gone.
            std::lock_guard guard(runtime.FLock);
            runtime.FEnded = true;
            pending.swap(runtime.FPendingRun);
        }
        // The last run's line, when no next run followed it.
        if (!pending.empty())
            JournalInfo(pending + "; no next run: the service is stopping");
        try {
            RemoveFileIfExists(socketPath);
            RemoveFileIfExists(statePath);
        } catch (const std::exception &e) {
            LogException(e, "TService.Serve");
        }
        FRuntime.reset();
    };

    // The control socket. Another process cannot hold its name: we own the
    // instance lock, so any file there was left by a crash.
    // Clients connect by the path itself.
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        PrintError("Service \"" + name + "\": the control socket path is too long: " + socketPath);
        cleanUp();
        return 1;
    }
    const int listenHandle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::string failure;
    if (listenHandle < 0) {
        failure = ErrnoText("socket", errno);
    } else {
        try {
            RemoveFileIfExists(socketPath);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        // Bound in the run folder reached without following a link on its
        // path: the name given to bind is the folder's descriptor.
        if (failure.empty()) {
            try {
                const TSafeEntry at = LocateSafely(socketPath);
                const std::string bound = at.Folder.ProcPath() + "/" + at.Name;
                sockaddr_un inFolder{};
                inFolder.sun_family = AF_UNIX;
                if (bound.size() >= sizeof inFolder.sun_path)
                    failure = "the control socket path is too long: " + bound;
                else
                    std::memcpy(inFolder.sun_path, bound.c_str(), bound.size() + 1);
                if (failure.empty() &&
                    ::bind(listenHandle, reinterpret_cast<const sockaddr *>(&inFolder),
                           sizeof inFolder) != 0)
                    failure = ErrnoText("bind " + socketPath, errno);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }
        // Only the owner and the control group may connect; the peer check
        // in ServeConnection covers the moment between bind and chmod.
        if (failure.empty())
            failure = ShareControlSocket(socketPath);
        if (failure.empty() && ::listen(listenHandle, 8) != 0)
            failure = ErrnoText("listen " + socketPath, errno);
    }
    if (!failure.empty()) {
        PrintError("Service \"" + name + "\": " + failure);
        LogMessage(0, failure, LogTagError, "TService.Serve");
        if (listenHandle >= 0)
            ::close(listenHandle);
        cleanUp();
        return 1;
    }

    int signalPipe[2] = {-1, -1};
    struct sigaction oldTerm {}, oldInt {};
    const bool signalsHooked = ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (signalsHooked) {
        SignalPipeWrite = signalPipe[1];
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &oldTerm);
        ::sigaction(SIGINT, &action, &oldInt);
    }

    int exitCode = 0;
    {
        QEventLoop loop;
        QSocketNotifier listenNotifier(listenHandle, QSocketNotifier::Read);
        QObject::connect(&listenNotifier, &QSocketNotifier::activated, &loop,
                         [&runtime, listenHandle] { runtime.ServeConnection(listenHandle); });
        std::unique_ptr<QSocketNotifier> signalNotifier;
        if (signalsHooked) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &loop,
                             [&runtime, fd = signalPipe[0]] {
                                 char buffer[16];
                                 while (::read(fd, buffer, sizeof buffer) > 0) {
                                 }
                                 runtime.StopFromSignal();
                             });
        }
        // The service thread says it has ended through a pipe, which also
        // orders its last writes before our reads for thread checkers.
        int donePipe[2] = {-1, -1};
        if (::pipe2(donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            PrintError(ErrnoText("Service \"" + name + "\": pipe", errno));
            exitCode = 1;
        } else {
            QSocketNotifier doneNotifier(donePipe[0], QSocketNotifier::Read);
            QObject::connect(&doneNotifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            std::thread thread([&runtime, doneWrite = donePipe[1]] {
                runtime.ServiceThreadMain();
                const char byte = 1;
                [[maybe_unused]] const ssize_t n = ::write(doneWrite, &byte, 1);
            });
            loop.exec();
            thread.join();
            ::close(donePipe[0]);
            ::close(donePipe[1]);
            if (runtime.FStartRefused || runtime.FExecuteFailed)
                exitCode = 1;
        }
    }

    if (signalsHooked) {
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGINT, &oldInt, nullptr);
        SignalPipeWrite = -1;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
    }
    ::close(listenHandle);
    cleanUp();
    return exitCode;
}
