// End-to-end tests of the service host and the service control functions:
// the test service (TestService.cpp) is installed into a temporary registry,
// started, queried, stopped, killed and uninstalled.
#include "uHVWinServicesUtils.h"

#include "uHVRegistry.h"
#include "uHVServiceHost.h"

#include "SystemAccount.h"
#include "TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every query, start and stop in these tests addresses the service through this one name.
const std::string Name = VarnelServiceName;
// Generous: only a broken service or a hung machine gets near it.
constexpr auto WaitLimit = std::chrono::seconds(60);
// Passed to StartWinService as a number of seconds, which is the unit the start-timeout argument
// is given in throughout this file.
constexpr int StartTimeoutSeconds = 120;

// Each test gets its own TempDir holding a private registry root, so a service installed by one
// test is never seen by the next.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        FRoot = FDir.Path() + "registry";
        // Points this process's registry calls at the temporary root; the service program is sent
        // to the same root through RootSwitch.
        SetRegistryRoot(FRoot);
    }

    void TearDown() override {
        // Leave no service process behind, whatever the test did.
        if (const auto status = ReadServiceStatus(Name);
            status && status->CurrentState != SERVICE_STOPPED && status->Pid > 0)
            ::kill(static_cast<pid_t>(status->Pid), SIGKILL);
        // Resetting both overrides keeps a later test in the same process from running against
        // this test's root or control group.
        SetRegistryRoot("");
        SetServiceControlGroupForTesting(std::nullopt);
    }

    // Runs the test service program with `args`; returns its exit code.
    int RunProgram(const QStringList &args, std::string *output = nullptr) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(TEST_SERVICE_PATH, args);
        // A program still running after 60 s is killed and reported as -1; a crash also gives -1,
        // since its exit code means nothing.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        // Output is read only after a normal finish, and only when the caller passed somewhere to
        // put it.
        if (output)
            *output = process.readAll().toStdString();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Hands the temporary root to the service program so that it reads and writes the same
    // registry as the test.
    QString RootSwitch() const { return QString::fromStdString("-registryroot=" + FRoot); }

    // Mode is written before installing because the tests use it to choose how the test service
    // behaves. The -SILENT switch keeps a successful install from printing anything.
    void Install(const std::string &mode) {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VarnelTest", true));
        registry.WriteString("Mode", mode);
        ASSERT_EQ(RunProgram({"-INSTALL", "-SILENT", RootSwitch()}), 0);
    }

    // Returns the comma-terminated event log under SOFTWARE\VarnelTest, or an empty string while
    // that key does not exist yet.
    std::string Events() {
        TRegistry registry(KEY_READ);
        return registry.OpenKey("SOFTWARE\\VarnelTest", false) ? registry.ReadString("Events")
                                                                : std::string();
    }

    // Polls until the service reads `state`; returns the last state read.
    int WaitForState(int state) {
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        // Polls every 20 ms until the limit runs out; returning the last state read lets a failing
        // EXPECT show the state the service was actually in.
        int current = QueryWinServiceState("", Name);
        while (current != state && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            current = QueryWinServiceState("", Name);
        }
        return current;
    }

    bool WaitForEvent(const std::string &event) {
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        // The match is on a substring anywhere in the log, so the order of events is not checked
        // here.
        while (Events().find(event) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    long ServicePid() {
        const auto status = ReadServiceStatus(Name);
        // 0 stands for "no status could be read", and every caller checks for it before using the
        // pid.
        return status ? status->Pid : 0;
    }

    bool RunFileExists(const std::string &extension) {
        // Checks for the per-service files in the run folder, such as the ".sock" control socket
        // and the ".state" file.
        return std::filesystem::exists(ServiceRunFile(Name, extension));
    }

    TempDir FDir;
    std::string FRoot;
};

TEST_F(ServiceTest, InstallStartQueryStopUninstall) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VarnelTest", true));
    registry.WriteString("Mode", "normal");
    std::string output;
    // The Windows-style "/install" switch is accepted just as "-INSTALL" is.
    ASSERT_EQ(RunProgram({"/install", RootSwitch()}, &output), 0) << output;
    EXPECT_NE(output.find("Service installed successfully"), std::string::npos) << output;

    registry.CloseKey();
    ASSERT_TRUE(registry.OpenKeyReadOnly(ServiceRegistryKey(Name)));
    // ImagePath is split back into words, so the check is on what the program receives and not on
    // how it was quoted.
    const std::vector<std::string> image = SplitCommandLine(registry.ReadString("ImagePath"));
    EXPECT_EQ(image, (std::vector<std::string>{TEST_SERVICE_PATH, "-registryroot=" + FRoot}));
    EXPECT_EQ(registry.ReadString("DisplayName"), "Varnel Service for Retail Pro 9");
    EXPECT_EQ(registry.ReadInteger("Start"), SERVICE_AUTO_START);
    EXPECT_EQ(registry.ReadString("Description"), "Service of the platform tests.");
    EXPECT_EQ(Events(), "afterinstall,");

    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOPPED);
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_RUNNING);
    // The same service is found under a name with different case, so lookups ignore case.
    EXPECT_EQ(QueryWinServiceState("", "varnelrpro9CONNECTOR"), SERVICE_RUNNING);
    const long pid = ServicePid();
    ASSERT_GT(pid, 0);
    // Detached: another session than ours, and not our child.
    EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
    // waitpid on a process that is not our child fails with -1 (ECHILD), so a result other than 0
    // shows that the service is not a child of the test.
    EXPECT_NE(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), 0);
    EXPECT_TRUE(RunFileExists(".sock"));
    // The timer created in ServiceStart is dispatched by the request loop.
    EXPECT_TRUE(WaitForEvent("timer,"));

    ASSERT_TRUE(StopWinService("", Name));
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOPPED);
    // The whole ordered log shows that the stop ran on the service thread before "end", and that
    // nothing else ran.
    EXPECT_EQ(Events(), "afterinstall,start,timer,stop-on-service-thread,end,");
    // A clean stop removes both run files; compare the killed service below, which leaves ".state"
    // behind.
    EXPECT_FALSE(RunFileExists(".state"));
    EXPECT_FALSE(RunFileExists(".sock"));
    // Stopping a stopped service succeeds at once.
    EXPECT_TRUE(StopWinService("", Name));

    ASSERT_EQ(RunProgram({"-UNINSTALL", RootSwitch()}, &output), 0) << output;
    EXPECT_NE(output.find("Service uninstalled successfully"), std::string::npos) << output;
    EXPECT_EQ(Events(), "afterinstall,start,timer,stop-on-service-thread,end,beforeuninstall,"
                        "afteruninstall,");
    // Once the service is uninstalled its state is no longer stopped but -1, which means unknown.
    EXPECT_EQ(QueryWinServiceState("", Name), -1);
}

TEST_F(ServiceTest, ServiceThatIsNotInstalledCannotBeQueriedStartedOrStopped) {
    EXPECT_EQ(QueryWinServiceState("", Name), -1);
    EXPECT_FALSE(StartWinService("", Name, 5));
    EXPECT_FALSE(StopWinService("", Name));
    std::string output;
    // Uninstalling a service that is not installed exits with 1 and names the service and the
    // reason.
    EXPECT_EQ(RunProgram({"-UNINSTALL", RootSwitch()}, &output), 1);
    EXPECT_NE(output.find("\"" + Name + "\" failed to uninstall"), std::string::npos) << output;
    EXPECT_NE(output.find("does not exist"), std::string::npos) << output;

    Install("normal");
    // Only the empty machine name is served: with any other host name, queries return -1 and
    // starts fail even for an installed service.
    EXPECT_EQ(QueryWinServiceState("remotehost", Name), -1);
    EXPECT_FALSE(StartWinService("remotehost", Name, 5));
}

TEST_F(ServiceTest, SecondInstallFailsNamingTheServiceAndTheReason) {
    Install("normal");
    std::string output;
    EXPECT_EQ(RunProgram({"-INSTALL", RootSwitch()}, &output), 1);
    EXPECT_NE(output.find("\"" + Name + "\" failed to install"), std::string::npos) << output;
    EXPECT_NE(output.find("already exists"), std::string::npos) << output;
    // With -SILENT the failure still shows in the exit code but prints nothing.
    EXPECT_EQ(RunProgram({"-INSTALL", "-SILENT", RootSwitch()}, &output), 1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOPPED);
}

TEST_F(ServiceTest, SecondStartWhileRunningStartsNoSecondProcess) {
    Install("normal");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    const long pid = ServicePid();
    EXPECT_FALSE(StartWinService("", Name, StartTimeoutSeconds));
    // Started by hand (as systemd would), the program refuses to run twice.
    EXPECT_EQ(RunProgram({RootSwitch()}), 2);
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_RUNNING);
    EXPECT_EQ(ServicePid(), pid);
    const std::string events = Events();
    // find and rfind agreeing means "start," occurs at most once in the log, so no second start
    // ran.
    EXPECT_EQ(events.find("start,"), events.rfind("start,")) << events;
    EXPECT_TRUE(StopWinService("", Name));
}

TEST_F(ServiceTest, ServiceThatStaysStartPendingIsSeenPending) {
    Install("stuckstart");
    // With a 2 s timeout the start is given up while the service still reports START_PENDING.
    EXPECT_FALSE(StartWinService("", Name, 2));
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_START_PENDING);
    // A stop cannot be accepted during the start.
    EXPECT_FALSE(StopWinService("", Name));
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_START_PENDING);
}

TEST_F(ServiceTest, KilledServiceReadsStoppedAndStartsAgain) {
    Install("normal");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    const long pid = ServicePid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_EQ(WaitForState(SERVICE_STOPPED), SERVICE_STOPPED);
    // The ".state" file outlives the killed process, yet the state reads as stopped because that
    // process is gone.
    EXPECT_TRUE(RunFileExists(".state")); // left behind, yet read as stopped

    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    EXPECT_NE(ServicePid(), pid);
    EXPECT_TRUE(StopWinService("", Name));
    // The second, clean stop removes the ".state" file that the kill left behind.
    EXPECT_FALSE(RunFileExists(".state"));
}

TEST_F(ServiceTest, TerminationSignalStopsTheServiceCleanly) {
    Install("normal");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    // A SIGTERM sent straight to the process leads to the same stop on the service thread as
    // StopWinService does.
    ASSERT_EQ(::kill(static_cast<pid_t>(ServicePid()), SIGTERM), 0);
    EXPECT_EQ(WaitForState(SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_TRUE(WaitForEvent("end,"));
    EXPECT_NE(Events().find("stop-on-service-thread,"), std::string::npos);
}

TEST_F(ServiceTest, FailedStartEndsTheWaitAndReadsStopped) {
    Install("failstart");
    // Ending early matters: with a 10-minute timeout a wait that ignored
    // the stopped service would run into the test's time-out.
    EXPECT_FALSE(StartWinService("", Name, 600));
    EXPECT_EQ(WaitForState(SERVICE_STOPPED), SERVICE_STOPPED);
    // No stop or end event follows the failed start.
    EXPECT_EQ(Events(), "afterinstall,start,");
}

TEST_F(ServiceTest, RefusedStopLeavesTheServiceRunning) {
    Install("refusestop");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    EXPECT_FALSE(StopWinService("", Name));
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_RUNNING);
}

TEST_F(ServiceTest, StopWaitEndsWhenTheServiceNeverFinishesStopping) {
    Install("hangstop");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    EXPECT_FALSE(StopWinService("", Name, 2000));
    // The wait gives up while the service is still stuck in STOP_PENDING.
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOP_PENDING);
}

TEST_F(ServiceTest, PauseAndContinueGoThroughTheControlChannel) {
    Install("normal");
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));
    TServiceStatus status;
    ASSERT_EQ(SendServiceControl(Name, SERVICE_CONTROL_PAUSE, status), NO_ERROR);
    EXPECT_EQ(WaitForState(SERVICE_PAUSED), SERVICE_PAUSED);
    ASSERT_EQ(SendServiceControl(Name, SERVICE_CONTROL_CONTINUE, status), NO_ERROR);
    EXPECT_EQ(WaitForState(SERVICE_RUNNING), SERVICE_RUNNING);
    // An unknown control code is refused with ERROR_INVALID_SERVICE_CONTROL, yet status is still
    // filled in with the current state.
    EXPECT_EQ(SendServiceControl(Name, 99, status), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(status.CurrentState, SERVICE_RUNNING);
    ASSERT_EQ(SendServiceControl(Name, SERVICE_CONTROL_INTERROGATE, status), NO_ERROR);
    EXPECT_EQ(status.CurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(StopWinService("", Name));
}

// Runs `body` in a child that has given up root for `uid` and `gid` with the
// supplementary groups `groups`; returns the exit code it gives (100: the
// ids could not be set, -1: it did not end normally). `text`, when given,
// receives what the child wrote to the descriptor passed to `body`.
int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
          const std::function<int(int)> &body, std::string *text = nullptr) {
    int out[2];
    // O_CLOEXEC keeps both ends out of any program the child might run; the parent closes its
    // write end so that read sees end-of-file once the child exits.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // The order is required: setgroups and setresgid need root, so they must come before
        // setresuid drops it.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(100);
        ::_exit(body(out[1]) & 0xFF);
    }
    ::close(out[1]);
    std::string received;
    char buffer[1024];
    ssize_t n;
    // Reads until end-of-file and retries when a signal interrupts the read. If fork failed, the
    // write end is already closed, so the read ends at once.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (text)
        *text = received;
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all give -1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs `control` against the service as `uid` with the supplementary groups
// `groups`; returns the control's result.
int ControlAs(uid_t uid, const std::vector<gid_t> &groups, int control) {
    // The uid is also used as the gid; a control refused on the socket comes back as the child's
    // exit code.
    return RunAs(uid, uid, groups, [control](int) {
        TServiceStatus status;
        return SendServiceControl(Name, control, status);
    });
}

TEST_F(ServiceTest, MembersOfTheControlGroupControlTheServiceOthersAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test controls the service under other user ids";
    // As root, setresuid and setresgid accept ids that no account uses, so no accounts have to be
    // created for these.
    constexpr gid_t Group = 61240;
    constexpr uid_t Member = 61241, Outsider = 61242;
    Install("normal");
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VarnelTest", false));
        // ControlGroup is written for the service, while SetServiceControlGroupForTesting sets the
        // same group for this process.
        registry.WriteInteger("ControlGroup", static_cast<int>(Group));
    }
    SetServiceControlGroupForTesting(Group);
    // Other accounts may pass through the test's folder, as through /var/lib.
    ASSERT_EQ(::chmod(FDir.Path().c_str(), 0711), 0);
    ASSERT_TRUE(StartWinService("", Name, StartTimeoutSeconds));

    struct stat st {};
    ASSERT_EQ(::stat(ServiceRunDir().c_str(), &st), 0);
    // 02770 sets the set-group-id bit, so files created in the run folder get the control group,
    // as the loop below checks.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, Group);
    for (const char *extension : {".sock", ".state"}) {
        SCOPED_TRACE(extension);
        ASSERT_EQ(::stat(ServiceRunFile(Name, extension).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_gid, Group);
    }

    EXPECT_EQ(ControlAs(Outsider, {}, SERVICE_CONTROL_INTERROGATE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ControlAs(Outsider, {}, SERVICE_CONTROL_STOP), ERROR_ACCESS_DENIED);
    // Neither refused control changed the service, which is still running.
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_RUNNING);
    EXPECT_EQ(ControlAs(Member, {Group}, SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    // A member's stop is accepted, and the wait below shows that it really stopped the service.
    EXPECT_EQ(ControlAs(Member, {Group}, SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_EQ(WaitForState(SERVICE_STOPPED), SERVICE_STOPPED);
}

// A field of /proc/<pid>/status ("Uid", "Groups", "Umask", ...), blanks
// and tabs made single blanks.
std::string ProcessStatusField(long pid, const std::string &field) {
    std::istringstream in(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream words(line.substr(field.size() + 1));
            std::string word, value;
            while (words >> word)
                value += (value.empty() ? "" : " ") + word;
            return value;
        }
    return {};
}

// Without systemd, whoever clicks Start: the service runs under the account
// that owns its registry, with that account's groups, and its files are the
// group's whatever the starter's umask.
TEST_F(ServiceTest, WithoutSystemdTheServiceRunsUnderItsAccountNeverTheCallers) {
    if (!SystemAccount::CanCreate())
        GTEST_SKIP() << "needs root: the test creates accounts and starts the service as them";
    SystemAccount owner, other;
    const group *users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    const gid_t extraGroup = users->gr_gid;
    // Adding the owner to "users" gives it a supplementary group whose presence in the running
    // service can be checked.
    ASSERT_EQ(RunCommand({"/usr/sbin/usermod", "-aG", "users", owner.Name()}), 0);
    const passwd *pw = ::getpwnam(owner.Name().c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t ownerUid = pw->pw_uid;
    const gid_t ownerGid = pw->pw_gid;
    pw = ::getpwnam(other.Name().c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t otherUid = pw->pw_uid;
    const gid_t otherGid = pw->pw_gid;

    Install("normal");
    ASSERT_EQ(::chmod(FDir.Path().c_str(), 0711), 0);
    // Handing the registry root and everything under it to the owner is what makes ServiceAccount
    // name that account.
    ASSERT_EQ(::lchown(FRoot.c_str(), ownerUid, ownerGid), 0);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(FRoot))
        ASSERT_EQ(::lchown(entry.path().c_str(), ownerUid, ownerGid), 0) << entry.path();
    std::string failure;
    const std::optional<TServiceAccount> account = ServiceAccount(failure);
    ASSERT_TRUE(account) << failure;
    EXPECT_EQ(account->Name, owner.Name());
    const std::string imagePath = *ServiceImagePath(Name);

    // Another account is refused, told under which account the service
    // runs and how to start it; nothing starts.
    std::string advice;
    // The child returns 1 if the start wrongly succeeds and 2 if the advice could not be written
    // whole; only 0 passes.
    EXPECT_EQ(RunAs(otherUid, otherGid, {otherGid},
                    [](int out) {
                        if (StartWinService("", Name, 5))
                            return 1;
                        const std::string text = ServiceStartAdvice(Name);
                        return ::write(out, text.data(), text.size()) ==
                                       static_cast<ssize_t>(text.size())
                                   ? 0
                                   : 2;
                    },
                    &advice),
              0);
    EXPECT_NE(advice.find("runs as the account " + owner.Name() + ", not as " + other.Name()),
              std::string::npos)
        << advice;
    EXPECT_NE(advice.find("run as root: runuser -u " + owner.Name() + " -- " + imagePath),
              std::string::npos)
        << advice;
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOPPED);
    EXPECT_EQ(Events().find("start,"), std::string::npos) << Events();
    // A refused start must not even create the run folder.
    EXPECT_FALSE(std::filesystem::exists(ServiceRunDir()));

    // Root starts it as the account, with its group and supplementary
    // groups, and leaves nothing of its own in the run folder.
    EXPECT_EQ(ServiceStartAdvice(Name), "");
    // The starter's umask 077 is restored right after the start; the service still reports 0007,
    // so it does not inherit the caller's mask.
    const mode_t oldMask = ::umask(077);
    const bool started = StartWinService("", Name, StartTimeoutSeconds);
    ::umask(oldMask);
    ASSERT_TRUE(started);
    long pid = ServicePid();
    ASSERT_GT(pid, 0);
    const std::string uid = std::to_string(ownerUid), gid = std::to_string(ownerGid);
    // The four Uid numbers are the real, effective, saved and filesystem ids, and all four must be
    // the owner's.
    EXPECT_EQ(ProcessStatusField(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(ProcessStatusField(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
    std::istringstream groupList(ProcessStatusField(pid, "Groups"));
    std::vector<gid_t> groups;
    for (gid_t g; groupList >> g;)
        groups.push_back(g);
    EXPECT_NE(std::find(groups.begin(), groups.end(), extraGroup), groups.end());
    // Group 0 must be absent, so root's groups did not carry over into the service.
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());
    EXPECT_EQ(ProcessStatusField(pid, "Umask"), "0007");
    EXPECT_TRUE(WaitForEvent("timer,"));
    // Every entry in the run folder must belong to the owner; lstat checks a link itself rather
    // than its target.
    for (const auto &entry : std::filesystem::directory_iterator(ServiceRunDir())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ownerUid) << entry.path();
    }
    // A second start while it runs starts nothing.
    EXPECT_FALSE(StartWinService("", Name, StartTimeoutSeconds));
    EXPECT_EQ(ServicePid(), pid);
    ASSERT_TRUE(StopWinService("", Name));

    // The account itself starts it as itself.
    EXPECT_EQ(RunAs(ownerUid, ownerGid, {ownerGid, extraGroup},
                    [](int) { return StartWinService("", Name, StartTimeoutSeconds) ? 0 : 1; }),
              0);
    pid = ServicePid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ProcessStatusField(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
    ASSERT_TRUE(StopWinService("", Name));
}

} // namespace
