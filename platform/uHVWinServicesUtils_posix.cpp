#include "uHVWinServicesUtils.h"

#include "uHVFileStore.h"
#include "uHVLogging.h"
#include "uHVSystemdUnit.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a start waits for an ended service process to let go of its lock.
constexpr int EndedLockWaitMs = 5000;

bool LocalMachine(const std::string &machine) {
    return machine.empty() || machine == "." || machine == "localhost";
}

std::optional<std::string> InstalledImagePath(const std::string &serviceName) {
    try {
        return ServiceImagePath(serviceName);
    } catch (const std::exception &e) {
        LogException(e, "uHVWinServicesUtils.ServiceImagePath");
        return std::nullopt;
    }
}

// Sleeps `ms`, letting the calling thread's Qt events run every 100 ms.
void SleepProcessingEvents(int ms) {
    constexpr int SliceMs = 100;
    while (ms > 0) {
        const int slice = std::min(ms, SliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
        std::this_thread::yield();
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
    }
}

void ClosePipe(int (&ends)[2]) {
    for (int &fd : ends)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

bool ReadFull(int fd, void *data, size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The lock of a service process that was killed is released only when its
// last thread is gone, which may be a moment after the process already
// reads as ended. Waits for it while the status reads stopped.
bool AwaitLockOfEndedService(const std::string &serviceName, TFileLock &instance) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndedLockWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<TServiceStatus> status = ReadServiceStatus(serviceName);
        if (!status || status->CurrentState != SERVICE_STOPPED)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (instance.TryLock(TFileLock::Exclusive))
            return true;
    }
    return false;
}

// In the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecService(char *const argv[], int goRead, int execWrite) {
    char go = 0;
    ssize_t n;
    do {
        n = ::read(goRead, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        ::_exit(127); // the starter gave up before the status was recorded
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    if (::chdir("/") != 0) {
        // the service does not rely on its working directory
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        ::signal(sig, SIG_DFL);
    ::execv(argv[0], argv);
    const int err = errno;
    [[maybe_unused]] const ssize_t w = ::write(execWrite, &err, sizeof err);
    ::_exit(127);
}

// Starts the service process detached and records its start-pending status.
// Returns NO_ERROR or an error code; `failure` gets the system's text.
int StartServiceProcess(const std::string &serviceName, const std::string &imagePath,
                        std::string &failure) {
    std::vector<std::string> words = SplitCommandLine(imagePath);
    if (words.empty() || words.front().empty() || words.front().front() != '/') {
        failure = "invalid image path \"" + imagePath + "\"";
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Holding the instance lock proves that no process of this service runs,
    // and keeps another starter (or a service started by systemd) out until
    // the start-pending status is on record.
    ForceServiceRunDir();
    TFileLock instance(ServiceRunFile(serviceName, ".lock"));
    if (!instance.TryLock(TFileLock::Exclusive) && !AwaitLockOfEndedService(serviceName, instance))
        return ERROR_SERVICE_ALREADY_RUNNING;

    int pidPipe[2] = {-1, -1}, goPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(goPipe, O_CLOEXEC) != 0 ||
        ::pipe2(execPipe, O_CLOEXEC) != 0) {
        failure = SysErrorMessage(errno);
        ClosePipe(pidPipe);
        ClosePipe(goPipe);
        ClosePipe(execPipe);
        return ERROR_ACCESS_DENIED;
    }
    // Double fork: the service gets a session of its own and is not our
    // child, so it leaves no zombie behind when it ends.
    const pid_t first = ::fork();
    if (first < 0) {
        failure = SysErrorMessage(errno);
        ClosePipe(pidPipe);
        ClosePipe(goPipe);
        ClosePipe(execPipe);
        return ERROR_ACCESS_DENIED;
    }
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        if (second == 0)
            ExecService(argv.data(), goPipe[0], execPipe[1]);
        [[maybe_unused]] const ssize_t w = ::write(pidPipe[1], &second, sizeof second);
        ::_exit(0);
    }
    ::close(pidPipe[1]);
    pidPipe[1] = -1;
    ::close(goPipe[0]);
    goPipe[0] = -1;
    ::close(execPipe[1]);
    execPipe[1] = -1;
    int waitStatus = 0;
    while (::waitpid(first, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t servicePid = -1;
    const bool havePid = ReadFull(pidPipe[0], &servicePid, sizeof servicePid) && servicePid > 0;
    ClosePipe(pidPipe);
    if (!havePid) {
        failure = "the service process could not be created";
        ClosePipe(goPipe);
        ClosePipe(execPipe);
        return ERROR_ACCESS_DENIED;
    }

    TServiceStatus status;
    status.CurrentState = SERVICE_START_PENDING;
    status.WaitHint = InitialStartWaitHintMs;
    status.Pid = servicePid;
    status.StartTime = ProcessStartTime(servicePid).value_or(0);
    try {
        WriteServiceStatus(serviceName, status);
    } catch (const std::exception &e) {
        failure = e.what();
        ClosePipe(goPipe); // the waiting process ends without running the program
        ClosePipe(execPipe);
        return ERROR_ACCESS_DENIED;
    }
    instance.Unlock();
    const char go = 1;
    const bool released = ::write(goPipe[1], &go, 1) == 1;
    ClosePipe(goPipe);
    int execError = 0;
    const bool execFailed = released && ReadFull(execPipe[0], &execError, sizeof execError);
    ClosePipe(execPipe);
    if (!released || execFailed) {
        failure = released ? SysErrorMessage(execError) : "the service process ended early";
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    return NO_ERROR;
}

// Where systemd manages the service, it starts it under the unit's account:
// never a second copy beside it, never as the caller. systemctl returns once
// the service has reported running (the unit is of Type=notify).
int StartThroughSystemd(const std::string &serviceName, const std::string &unit,
                        int timeoutSeconds, std::string &failure) {
    const std::optional<TServiceStatus> status = ReadServiceStatus(serviceName);
    if (status && status->CurrentState != SERVICE_STOPPED)
        return ERROR_SERVICE_ALREADY_RUNNING;
    failure = RunSystemctl("start", unit, std::max(1, timeoutSeconds) * 1000);
    return failure.empty() ? NO_ERROR : ERROR_ACCESS_DENIED;
}

} // namespace

int QueryWinServiceState(const std::string &MachineName, const std::string &ServiceName) {
    if (!LocalMachine(MachineName) || !InstalledImagePath(ServiceName))
        return -1;
    const std::optional<TServiceStatus> status = ReadServiceStatus(ServiceName);
    return status ? status->CurrentState : -1;
}

bool StartWinService(const std::string &MachineName, const std::string &ServiceName,
                     int TimeoutSeconds) {
    if (!LocalMachine(MachineName))
        return false;
    const std::optional<std::string> imagePath = InstalledImagePath(ServiceName);
    if (!imagePath)
        return false;
    const std::optional<std::string> unit = ManagingSystemdUnit(ServiceName);
    if (!unit && !DirectoryWritable(ServiceRunDir()))
        return false;
    std::string failure;
    int error;
    try {
        error = unit ? StartThroughSystemd(ServiceName, *unit, TimeoutSeconds, failure)
                     : StartServiceProcess(ServiceName, *imagePath, failure);
    } catch (const std::exception &e) {
        error = ERROR_ACCESS_DENIED;
        failure = e.what();
    }
    if (error != NO_ERROR) {
        LogMessage(1,
                   "Service \"" + ServiceName + "\" not started: " + ServiceErrorText(error) +
                       (failure.empty() ? "" : " " + failure),
                   LogTagWarning, "uHVWinServicesUtils.StartWinService");
        return false;
    }
    std::optional<TServiceStatus> status = ReadServiceStatus(ServiceName);
    if (!status)
        return false;
    int remaining = TimeoutSeconds;
    while (status->CurrentState != SERVICE_RUNNING && remaining > 0) {
        if (status->CurrentState == SERVICE_STOPPED)
            break; // the process has ended: this start has failed
        const int checkPoint = status->CheckPoint;
        // A wait hint under a second still waits one second per step.
        const int steps = std::max(1, std::min({status->WaitHint / 1000, 10, remaining}));
        for (int i = 0; i < steps; ++i) {
            --remaining;
            SleepProcessingEvents(1000);
        }
        status = ReadServiceStatus(ServiceName);
        if (!status || status->CheckPoint < checkPoint)
            break;
    }
    return status && status->CurrentState == SERVICE_RUNNING;
}

bool StopWinService(const std::string &MachineName, const std::string &ServiceName, int MaxWaitMs) {
    if (!LocalMachine(MachineName) || !InstalledImagePath(ServiceName))
        return false;
    if (const std::optional<std::string> unit = ManagingSystemdUnit(ServiceName)) {
        // systemd stops the service (SIGTERM, a stop request to it) and
        // returns when it has ended.
        const std::string failure = RunSystemctl("stop", *unit, MaxWaitMs);
        if (!failure.empty())
            LogMessage(1, "Service \"" + ServiceName + "\" not stopped: " + failure,
                       LogTagWarning, "uHVWinServicesUtils.StopWinService");
        const std::optional<TServiceStatus> status = ReadServiceStatus(ServiceName);
        return status && status->CurrentState == SERVICE_STOPPED;
    }
    TServiceStatus reply;
    const int error = SendServiceControl(ServiceName, SERVICE_CONTROL_STOP, reply);
    if (error == ERROR_ACCESS_DENIED)
        LogMessage(1,
                   "Service \"" + ServiceName + "\" not stopped: " + ServiceErrorText(error) +
                       " Only root, the service's account and members of the group " +
                       ServiceControlGroupName + " may control it.",
                   LogTagWarning, "uHVWinServicesUtils.StopWinService");
    if (error != NO_ERROR)
        return error == ERROR_SERVICE_NOT_ACTIVE && reply.CurrentState == SERVICE_STOPPED;
    std::optional<TServiceStatus> status = ReadServiceStatus(ServiceName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxWaitMs);
    while (status && status->CurrentState != SERVICE_STOPPED) {
        if (status->CurrentState != SERVICE_STOP_PENDING)
            break; // the service refused the stop and carries on
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        const int checkPoint = status->CheckPoint;
        const long long sleepMs = std::min<long long>(
            left, std::clamp(status->WaitHint, StopPollMinMs, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        status = ReadServiceStatus(ServiceName);
        if (status && status->CheckPoint < checkPoint)
            break;
    }
    return status && status->CurrentState == SERVICE_STOPPED;
}
