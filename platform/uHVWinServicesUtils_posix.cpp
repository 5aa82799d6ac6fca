#include "uHVWinServicesUtils.h"

#include "uHVFileStore.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uHVSystemdUnit.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

// Who the service process becomes before exec, prepared before fork; a null
// pointer keeps the caller's credentials and environment.
struct TExecAccount {
    uid_t Uid;
    gid_t Gid;
    const std::vector<gid_t> *Groups;
    char *const *Environment;
};

// In the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecService(char *const argv[], int goRead, int execWrite,
                              const TExecAccount *account) {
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
    if (account) {
        // Groups first: once the user id is given up, they cannot be set.
        if (::setgroups(account->Groups->size(), account->Groups->data()) != 0 ||
            ::setresgid(account->Gid, account->Gid, account->Gid) != 0 ||
            ::setresuid(account->Uid, account->Uid, account->Uid) != 0) {
            const int err = errno;
            [[maybe_unused]] const ssize_t w = ::write(execWrite, &err, sizeof err);
            ::_exit(127);
        }
        ::execve(argv[0], argv, account->Environment);
    } else {
        ::execv(argv[0], argv);
    }
    const int err = errno;
    [[maybe_unused]] const ssize_t w = ::write(execWrite, &err, sizeof err);
    ::_exit(127);
}

// The caller's environment with HOME, SHELL, USER and LOGNAME of `account`,
// as runuser gives them.
std::vector<std::string> AccountEnvironment(const TServiceAccount &account) {
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "HOME" && name != "SHELL" && name != "USER" && name != "LOGNAME")
            env.push_back(text);
    }
    env.push_back("HOME=" + account.Home);
    env.push_back("SHELL=" + (account.Shell.empty() ? std::string("/bin/sh") : account.Shell));
    env.push_back("USER=" + account.Name);
    env.push_back("LOGNAME=" + account.Name);
    return env;
}

// After root has started the service under its account: waits until the
// new process has put its own status on record (before that a query could
// still read the last run's "stopped"). False when the process ended first
// or `timeoutSeconds` passed.
bool AwaitOwnStatus(const std::string &serviceName, pid_t servicePid, int timeoutSeconds,
                    std::string &failure) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const std::optional<TServiceStatus> status = ReadServiceStatus(serviceName);
        if (status && status->Pid == servicePid && status->CurrentState != SERVICE_STOPPED)
            return true;
        if (!ProcessStartTime(servicePid)) {
            failure = "the service process ended at once (another instance runs, or it cannot "
                      "write its run files; see its log)";
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) {
            failure = "the service process did not report its status";
            return false;
        }
        SleepProcessingEvents(50);
    }
}

// Starts the service process detached. Started as the caller (`account`
// null), it records the start-pending status itself; started by root under
// the service's account, nothing in the run directory (a folder the
// account's group writes) is touched as root: the service records its own
// status and only that is read here. Returns NO_ERROR or an error code;
// `failure` gets the system's text.
int StartServiceProcess(const std::string &serviceName, const std::string &imagePath,
                        const TServiceAccount *account, int timeoutSeconds,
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

    std::vector<std::string> environment;
    std::vector<char *> envp;
    std::optional<TExecAccount> execAccount;
    if (account) {
        environment = AccountEnvironment(*account);
        for (auto &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execAccount = TExecAccount{account->Uid, account->Gid, &account->Groups, envp.data()};
    }

    // Holding the instance lock proves that no process of this service runs,
    // and keeps another starter (or a service started by systemd) out until
    // the start-pending status is on record. Root starting the service under
    // its account leaves that to the service (it exits when another
    // instance holds the lock).
    TFileLock instance(ServiceRunFile(serviceName, ".lock"));
    if (account) {
        const std::optional<TServiceStatus> status = ReadServiceStatus(serviceName);
        if (status && status->CurrentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
    } else {
        ForceServiceRunDir();
        if (!instance.TryLock(TFileLock::Exclusive) &&
            !AwaitLockOfEndedService(serviceName, instance))
            return ERROR_SERVICE_ALREADY_RUNNING;
    }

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
            ExecService(argv.data(), goPipe[0], execPipe[1],
                        execAccount ? &*execAccount : nullptr);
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

    if (!account) {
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
    }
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
    if (account && !AwaitOwnStatus(serviceName, servicePid, std::max(1, timeoutSeconds), failure))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    return NO_ERROR;
}

// The unit recorded for the service at installation, "" when none.
std::string RecordedSystemdUnit(const std::string &serviceName) {
    try {
        TRegistry registry(KEY_READ);
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (registry.OpenKeyReadOnly(ServiceRegistryKey(serviceName)) &&
            registry.ValueExists("SystemdUnit"))
            return registry.ReadString("SystemdUnit");
    } catch (const std::exception &) {
        // no unit to name
    }
    return {};
}

std::string AccountNameOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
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

std::optional<TServiceAccount> AccountOfUid(uid_t uid, std::string &failure) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) {
        failure = "uid " + std::to_string(uid) + " has no account";
        return std::nullopt;
    }
    TServiceAccount account;
    account.Name = found->pw_name;
    account.Uid = found->pw_uid;
    account.Gid = found->pw_gid;
    account.Home = found->pw_dir ? found->pw_dir : "/";
    account.Shell = found->pw_shell ? found->pw_shell : "";
    int count = 32;
    for (;;) {
        account.Groups.resize(static_cast<std::size_t>(count));
        const int before = count;
        if (::getgrouplist(account.Name.c_str(), account.Gid, account.Groups.data(), &count) >= 0) {
            account.Groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= before)
            count = before * 2;
    }
    return account;
}

std::optional<TServiceAccount> ServiceAccount(std::string &failure) {
    const std::string root = RegistryRoot();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        failure = "the registry \"" + root + "\" cannot be read: " + SysErrorMessage(errno);
        return std::nullopt;
    }
    std::optional<TServiceAccount> account = AccountOfUid(st.st_uid, failure);
    if (!account)
        failure = "the owner of the registry \"" + root + "\" (uid " + std::to_string(st.st_uid) +
                  ") has no account";
    return account;
}

std::string ServiceStartAdvice(const std::string &ServiceName) {
    const std::optional<std::string> imagePath = InstalledImagePath(ServiceName);
    if (!imagePath || ManagingSystemdUnit(ServiceName))
        return {};
    std::string failure;
    const std::optional<TServiceAccount> account = ServiceAccount(failure);
    const uid_t caller = ::geteuid();
    if (account && (caller == 0 || caller == account->Uid))
        return {};
    if (!account && caller == 0)
        return "The service \"" + ServiceName + "\" cannot be started: " + failure + ".";
    const std::string accountName = account ? account->Name : std::string("its account");
    std::string advice = "The service \"" + ServiceName + "\" runs as the account " +
                         accountName + ", not as " + AccountNameOf(caller) +
                         ". To start it, run as root: runuser -u " + accountName + " -- " +
                         *imagePath;
    if (const std::string unit = RecordedSystemdUnit(ServiceName); !unit.empty())
        advice += " (or, where systemd runs: systemctl start " + unit + ")";
    return advice + ".";
}

std::optional<std::string> ServiceAccessProblem() {
    if (::geteuid() == 0)
        return std::nullopt;
    for (const std::string &dir : {RegistryRoot(), ServiceRunDir()}) {
        if (::access(dir.c_str(), R_OK | X_OK) == 0 || errno != EACCES)
            continue;
        return dir + " cannot be read: not a member of the group " +
               std::string(ServiceControlGroupName) + "; ask an administrator to add you";
    }
    return std::nullopt;
}

std::string ServiceStateUnknownReason(const std::string &ServiceName) {
    try {
        if (const std::optional<std::string> problem = ServiceAccessProblem())
            return *problem;
        if (!ServiceImagePath(ServiceName))
            return "The service " + ServiceName + " is not installed on this computer.";
        return "The recorded state of the service cannot be read (" +
               ServiceRunFile(ServiceName, ".state") + ").";
    } catch (const std::exception &e) {
        return std::string("The service database cannot be read: ") + e.what();
    }
}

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
    std::string failure;
    int error = NO_ERROR;
    // Without systemd the service runs under its account, never the caller's.
    std::optional<TServiceAccount> account;
    if (!unit) {
        if (const std::string advice = ServiceStartAdvice(ServiceName); !advice.empty()) {
            LogMessage(1, advice, LogTagWarning, "uHVWinServicesUtils.StartWinService");
            return false;
        }
        account = ServiceAccount(failure);
        if (account && account->Uid == ::geteuid())
            account.reset(); // the account starts it as itself
        else if (!account)
            error = ERROR_ACCESS_DENIED;
    }
    try {
        if (error == NO_ERROR)
            error = unit ? StartThroughSystemd(ServiceName, *unit, TimeoutSeconds, failure)
                         : StartServiceProcess(ServiceName, *imagePath,
                                               account ? &*account : nullptr, TimeoutSeconds,
                                               failure);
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
