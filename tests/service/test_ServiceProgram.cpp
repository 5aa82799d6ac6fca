// The service program itself, run as a child process from a copy in a
// temporary program folder: installed, started and stopped through the
// service control functions, and run once.
#include "ScanTestSupport.h"

#include "ChildProcess.h"

#include "uHVRunLock.h"
#include "uHVServiceStatus.h"
#include "uHVWinServicesUtils.h"
#include "uVarnelRPro9Service.h"
#include "uVarnelRunHistory.h"
#include "uVarnelStatus.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `args` with the program copy; returns the exit code, or -1 when it
// was killed after `seconds`. Its standard output goes to `outputFile` and
// its standard error to `errorFile` when they are named.
int RunProgram(const std::string &program, const std::vector<std::string> &args,
               int seconds = 120, int stopSignalAfter = 0, const std::string &outputFile = "",
               const std::string &errorFile = "") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!errorFile.empty()) {
            const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                ::_exit(126);
        }
        if (!outputFile.empty()) {
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
                ::_exit(126);
        }
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    for (int waited = 0; waited < seconds * 10; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (stopSignalAfter > 0 && waited == stopSignalAfter * 10)
            ::kill(pid, SIGTERM);
        ::usleep(100000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Whether `ftp` has been asked to store a file.
bool Storing(const FtpServer &ftp) {
    const auto commands = ftp.Commands();
    return std::any_of(commands.begin(), commands.end(),
                       [](const std::string &c) { return c.rfind("STOR ", 0) == 0; });
}

class ServiceProgram : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Program = Dir.Path() + "VarnelRPro9Service";
        std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, Program);
        std::filesystem::permissions(Program, std::filesystem::perms::owner_all);
        Registry = Dir.Path() + "demo/registry";
        for (int i = 0; i < 120; ++i)
            Db->AddItem(2, {100 + i, "U" + std::to_string(i), std::nullopt, "Item", std::nullopt, 4});
        SetNowForTesting(std::nullopt); // the program runs on real time
    }
    void Configure(const FtpServer &ftp) {
        ConnectorSettings.FTPHost = ftp.HostPort();
        ConnectorSettings.FTPUserName = ftp.User();
        ConnectorSettings.FTPPassword = ftp.Password();
        ConnectorSettings.ScanInterval = 3600000;
        SaveConfig();
    }
    std::string ServiceLog() {
        return ReadWholeFile(Dir.Path() + "logs/VarnelRPro9Service_" +
                             FormatDateTime("yyyymmdd", Now()) + ".log");
    }
    bool WaitForState(int state) {
        for (int i = 0; i < 300; ++i) {
            if (QueryWinServiceState("", VarnelServiceName) == state)
                return true;
            ::usleep(100000);
        }
        return false;
    }

    std::string Program;
    std::string Registry;
};

TEST_F(ServiceProgram, InstallStartStopUninstall) {
    FtpServer ftp;
    Configure(ftp);
    ASSERT_EQ(RunProgram(Program, {"-INSTALL", "-SILENT", "-registryroot=" + Registry}), 0);
    {
        TRegistry reg(KEY_READ);
        ASSERT_TRUE(reg.OpenKeyReadOnly(std::string("SOFTWARE\\HolvardSoftware\\Varnel\\") +
                                        VarnelServiceName));
        EXPECT_EQ(reg.ReadString("ServiceDirectory"), Dir.Path());
        ASSERT_TRUE(reg.OpenKeyReadOnly("\\" + ServiceRegistryKey(VarnelServiceName)));
        EXPECT_EQ(reg.ReadString("Description"), VarnelServiceDescription);
    }
    // A test need not wait two minutes for the database to settle: the
    // service's command line gets the switch an administrator could add.
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.OpenKey("\\" + ServiceRegistryKey(VarnelServiceName), false));
        reg.WriteString("ImagePath", reg.ReadString("ImagePath") + " -settle=0");
    }
    EXPECT_EQ(QueryWinServiceState("", VarnelServiceName), SERVICE_STOPPED);
    ASSERT_TRUE(StartWinService("", VarnelServiceName, 60));
    EXPECT_EQ(QueryWinServiceState("", VarnelServiceName), SERVICE_RUNNING);
    // The interval is an hour; a run-immediately request makes it run now.
    ConnectorSettings.RunImmediate = true;
    SaveConfig();
    for (int i = 0; i < 600 && !std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")); ++i)
        ::usleep(100000);
    EXPECT_TRUE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    ASSERT_TRUE(StopWinService("", VarnelServiceName));
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_EQ(RunProgram(Program, {"-UNINSTALL", "-SILENT", "-registryroot=" + Registry}), 0);
    EXPECT_EQ(QueryWinServiceState("", VarnelServiceName), -1);

    const std::string log = ServiceLog();
    for (const char *line :
         {"| Service installed.", "| Registry key for execution path was created.",
          "| Service started.", "| Varnel for Retail Pro 9 service entering execution loop",
          "| Run Immediate detected; calling SetTimerInterval", "| ======Run completed=======",
          "| Service stopping...", "| Service stopped", "| Varnel for Retail Pro 9 service shutting down",
          "| Uninstalling service", "| Service uninstalled."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A stop request while the upload hangs on a server that stopped reading
// ends the service within seconds, not after the upload's time-out (60 s):
// the run is recorded as not delivered, stopped, and the whole batch is
// archived for the next run or retry.
TEST_F(ServiceProgram, AStopDuringAStalledUploadEndsTheServiceAndKeepsTheBatch) {
    FtpServer ftp({.Mode = FtpServer::TMode::StallData});
    Configure(ftp);
    ASSERT_EQ(RunProgram(Program, {"-INSTALL", "-SILENT", "-registryroot=" + Registry}), 0);
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.OpenKey("\\" + ServiceRegistryKey(VarnelServiceName), false));
        reg.WriteString("ImagePath", reg.ReadString("ImagePath") + " -settle=0");
    }
    ASSERT_TRUE(StartWinService("", VarnelServiceName, 60));
    ConnectorSettings.RunImmediate = true;
    SaveConfig();
    for (int i = 0; i < 600 && !Storing(ftp); ++i)
        ::usleep(100000);
    ASSERT_TRUE(Storing(ftp));
    ::usleep(500000); // the upload hangs

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(StopWinService("", VarnelServiceName));
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(10));
    std::printf("stop during a stalled upload took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_EQ(RunProgram(Program, {"-UNINSTALL", "-SILENT", "-registryroot=" + Registry}), 0);

    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_FALSE(history.empty());
    EXPECT_FALSE(history.back().Delivered);
    EXPECT_EQ(history.back().Reason.rfind("stopped: ", 0), 0u) << history.back().Reason;
    std::string archived;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(Dir.Path() + "Batch/Archive")) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with("-failed.csv")) << name;
        if (name.rfind("AcmeStore1-", 0) == 0)
            archived = entry.path().string();
    }
    ASSERT_FALSE(archived.empty());
    // Named in the record, for the delivery retries to send it.
    EXPECT_EQ(history.back().Archive, archived);
}

// While the service runs, -status shows the next run as the service
// scheduled it; once it has stopped, as the schedule works it out from the
// last run. The two differ here: the service counts its hour from its start,
// the history's last run ended ten minutes before.
TEST_F(ServiceProgram, StatusShowsTheNextRunTheServiceScheduled) {
    FtpServer ftp;
    Configure(ftp);
    TRunRecord last;
    last.Start = IncDateTime(Now(), -11 * OneMinute);
    last.End = IncDateTime(Now(), -10 * OneMinute);
    last.Delivered = true;
    AppendRunRecord(last);
    ASSERT_EQ(RunProgram(Program, {"-INSTALL", "-SILENT", "-registryroot=" + Registry}), 0);
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.OpenKey("\\" + ServiceRegistryKey(VarnelServiceName), false));
        reg.WriteString("ImagePath", reg.ReadString("ImagePath") + " -settle=0");
    }
    ASSERT_TRUE(StartWinService("", VarnelServiceName, 60));
    std::optional<TServiceStatus> status;
    for (int i = 0; i < 300 && !(status && !status->NextRun.empty()); ++i) {
        ::usleep(100000);
        status = ReadServiceStatus(VarnelServiceName);
    }
    ASSERT_TRUE(status && !status->NextRun.empty());
    TDateTime scheduled = 0;
    ASSERT_TRUE(RunTimeFromText(status->NextRun, scheduled)) << status->NextRun;
    const std::string own = FormatDateTime("yyyy-mm-dd hh:nn:ss", IncDateTime(last.End, 60 * OneMinute));
    const std::string service = FormatDateTime("yyyy-mm-dd hh:nn:ss", scheduled);
    ASSERT_NE(service, own);

    const std::string output = Dir.Path() + "status.txt";
    EXPECT_EQ(RunProgram(Program, {"-status", "-registryroot=" + Registry}, 60, 0, output),
              StatusLastRunDelivered);
    EXPECT_NE(ReadWholeFile(output).find("Next run:     " + service +
                                         " (as the service scheduled it)\n"),
              std::string::npos)
        << ReadWholeFile(output);

    ASSERT_TRUE(StopWinService("", VarnelServiceName));
    EXPECT_EQ(RunProgram(Program, {"-status", "-registryroot=" + Registry}, 60, 0, output),
              StatusLastRunDelivered);
    EXPECT_NE(ReadWholeFile(output).find("Next run:     " + own +
                                         " (every 60 minutes after the end of the last run; "
                                         "the service is not running)\n"),
              std::string::npos)
        << ReadWholeFile(output);
    ASSERT_EQ(RunProgram(Program, {"-UNINSTALL", "-SILENT", "-registryroot=" + Registry}), 0);
}

TEST_F(ServiceProgram, ConsoleWithInstallInstallsNothing) {
    FtpServer ftp;
    Configure(ftp);
    // Console mode runs until it is stopped.
    const int rc = RunProgram(Program, {"-console", "-INSTALL", "-registryroot=" + Registry,
                                        "-settle=0", "-platform", "offscreen"},
                              60, 3);
    EXPECT_NE(rc, -1) << "console mode did not end on SIGTERM";
    EXPECT_EQ(QueryWinServiceState("", VarnelServiceName), -1);
}

TEST_F(ServiceProgram, OnceDeliversTheBatchAndExitsZero) {
    FtpServer ftp;
    Configure(ftp);
    EXPECT_EQ(RunProgram(Program, {"-once", "-registryroot=" + Registry,
                                   "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port())}),
              0);
    EXPECT_TRUE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    // A server that refuses the login: the run fails with a reason.
    ConnectorSettings.FTPPassword = "wrong";
    SaveConfig();
    EXPECT_EQ(RunProgram(Program, {"-once", "-registryroot=" + Registry}), 1);
    EXPECT_NE(ServiceLog().find("Run once failed: the batch was not delivered"), std::string::npos);
}

TEST_F(ServiceProgram, OnceWhileAnotherRunHoldsTheLockExitsTwo) {
    FtpServer ftp;
    Configure(ftp);
    std::filesystem::create_directories(Dir.Path() + "Batch");
    TRunLock other(Dir.Path() + "Batch");
    ASSERT_TRUE(other.TryAcquire());
    EXPECT_EQ(RunProgram(Program, {"-once", "-registryroot=" + Registry,
                                   "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port())}),
              2);
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    EXPECT_NE(ServiceLog().find("Run once failed: another run of this installation is in progress"),
              std::string::npos);
}

TEST_F(ServiceProgram, ShortRunWithRestartOnMissingDataExitsOneWithoutTransmitting) {
    Db->Exec("delete from invn_sbs_qty where item_sid >= 199"); // 99 items remain
    FtpServer ftp;
    ConnectorSettings.RestartOnMissingData = true;
    Configure(ftp);
    EXPECT_EQ(RunProgram(Program, {"-once", "-registryroot=" + Registry,
                                   "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port())}),
              1);
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "Batch/AcmeStore1.csv"))
        << "the batch is neither transmitted nor archived";
    EXPECT_NE(ServiceLog().find("Database issues detected; restarting service in 10 seconds..."),
              std::string::npos);
}

// Whoever runs the program and with whatever umask, what a run creates is
// shared with the group as designed: folders the group writes, the log and
// the batch it reads, the run history it writes.
TEST_F(ServiceProgram, WhatARunCreatesIsSharedWithTheGroupWhateverTheUmask) {
    FtpServer ftp;
    Configure(ftp);
    const mode_t oldMask = ::umask(077);
    const int rc = RunProgram(Program, {"-once", "-registryroot=" + Registry,
                                        "-supportendpoint=127.0.0.1:" +
                                            std::to_string(Closed.Port())});
    ::umask(oldMask);
    ASSERT_EQ(rc, 0);
    std::string archived;
    for (const auto &entry : std::filesystem::directory_iterator(ArchiveDir()))
        archived = entry.path().string();
    ASSERT_FALSE(archived.empty());
    const struct {
        std::string Path;
        unsigned Mode;
    } expected[] = {
        {Dir.Path() + "Batch/Archive", 0770},
        {ArchiveDir(), 0770},
        {archived, 0640},
        {Dir.Path() + "logs", 0770},
        {Dir.Path() + "logs/VarnelRPro9Service_" + FormatDateTime("yyyymmdd", Now()) + ".log",
         0660},
        {Dir.Path() + "runhistory.jsonl", 0660},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.Path);
        struct stat st {};
        ASSERT_EQ(::stat(e.Path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, e.Mode);
    }
}

} // namespace

namespace {

// A start-up failure in console mode without a display (here the batch
// folder, which cannot be made: a file holds its name) ends the program as
// in service mode: an error in the log and on standard error, exit code 1,
// no abort.
TEST_F(ServiceProgram, ConsoleStartUpFailureIsAnErrorNotAnAbort) {
    FtpServer ftp;
    Configure(ftp);
    // No display for the child (the test runner may set an offscreen one).
    struct TNoDisplay {
        std::vector<std::pair<const char *, std::optional<std::string>>> Saved;
        TNoDisplay() {
            for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                const char *value = std::getenv(name);
                Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                ::unsetenv(name);
            }
        }
        ~TNoDisplay() {
            for (const auto &[name, value] : Saved)
                if (value)
                    ::setenv(name, value->c_str(), 1);
        }
    } noDisplay;
    std::filesystem::remove_all(Dir.Path() + "Batch");
    WriteWholeFile(Dir.Path() + "Batch", "not a folder");
    const std::string errors = Dir.Path() + "stderr.txt";
    const int rc =
        RunProgram(Program, {"-console", "-registryroot=" + Registry, "-settle=0"}, 120, 0, "",
                   errors);
    EXPECT_EQ(rc, 1);
    const std::string text = ReadWholeFile(errors);
    EXPECT_NE(text.find("VarnelRPro9Service: Cannot create folder"), std::string::npos) << text;
    EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
    EXPECT_NE(ServiceLog().find("EInOutError in Connector.Enable: "), std::string::npos);
}

// Runs `command` through the shell; its standard output and error.
std::string Capture(const std::string &command) {
    std::string output;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// A "-console" instance whose upload hangs: -status says it runs, and shows
// the run under way with its start, its step and how long that step has
// taken; once the instance has ended, neither. A settings file whose
// run-immediately flag cannot be cleared (the settings lock is a folder)
// does not end the instance: the run starts once.
TEST_F(ServiceProgram, StatusShowsAConsoleInstanceAndTheStepOfItsRunUnderWay) {
    FtpServer ftp({.Mode = FtpServer::TMode::StallData});
    ConnectorSettings.RunImmediate = true;
    Configure(ftp);
    std::filesystem::remove(ConfigFilePath() + ".lock");
    std::filesystem::create_directory(ConfigFilePath() + ".lock");
    const std::string status = Program + " -status -registryroot=" + Registry;
    EXPECT_NE(Capture(status).find("Service:      not installed\n"), std::string::npos);

    const int out = ::open(Dir.File("console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t console = child_process_detail::Spawn(
        {Program, "-console", "-registryroot=" + Registry, "-settle=0"}, -1, out);
    ::close(out);
    struct TEnd {
        pid_t &Pid;
        ~TEnd() {
            if (Pid > 0) {
                ::kill(Pid, SIGKILL);
                child_process_detail::Reap(Pid);
            }
        }
    } end{console};
    for (int i = 0; i < 600 && !Storing(ftp); ++i)
        ::usleep(100000);
    ASSERT_TRUE(Storing(ftp)) << ReadWholeFile(Dir.File("console.out"));
    ::sleep(2); // the upload hangs

    const std::string pid = std::to_string(console);
    const std::string text = Capture(status);
    for (const std::string &expected :
         {"Service:      running (a -console instance, pid " + pid + ", no service)\n",
          "Run under way: started " + FormatDateTime("yyyy-mm-dd", Now()),
          " by a -console instance, pid " + pid + "\n", std::string("step: sending the batch, for ")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("not running"), std::string::npos) << text;

    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray::fromStdString(Capture(status + " -json"))).object();
    const QJsonObject run = o["runUnderWay"].toObject();
    EXPECT_EQ(o["service"].toObject()["state"].toString(), "running");
    EXPECT_EQ(run["by"].toString(), "console");
    EXPECT_EQ(run["step"].toString(), "sending the batch");
    EXPECT_GE(run["stepSeconds"].toInteger(), 2);
    EXPECT_GE(run["seconds"].toInteger(), run["stepSeconds"].toInteger());

    ::kill(console, SIGTERM);
    int code = -1;
    for (int i = 0; i < 300 && code < 0; ++i) {
        int st = 0;
        if (::waitpid(console, &st, WNOHANG) == console)
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else
            ::usleep(100000);
    }
    ASSERT_GE(code, 0) << "the console instance did not end";
    console = -1;
    const std::string after = Capture(status);
    EXPECT_NE(after.find("Service:      not installed\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("Run under way"), std::string::npos) << after;
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("The run-immediately flag could not be cleared in the settings: "),
              std::string::npos);
    EXPECT_EQ(log.find("======Starting run========"), log.rfind("======Starting run========"))
        << "one run";
}

} // namespace
