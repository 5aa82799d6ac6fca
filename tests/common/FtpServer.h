// A real FTP server for tests: tools/test_ftp_server.py (pyftpdlib) run as a
// child process on a free port of 127.0.0.1, with one account whose home is
// a fresh temporary folder.
//
// A test target that uses it defines where the script and the interpreter
// are, for example in its CMakeLists.txt:
//   target_compile_definitions(<target> PRIVATE
//       VARNEL_TEST_FTP_SERVER="${CMAKE_SOURCE_DIR}/tools/test_ftp_server.py")
// VARNEL_TEST_PYTHON defaults to /usr/bin/python3, the interpreter that
// carries pyftpdlib.
//
// The server ends when the object goes away (killed and reaped), and on its
// own when the test process dies: it is asked to receive SIGKILL when its
// parent ends, and it leaves when its standard input, a pipe from the test
// process, is closed.
//
// Not thread-safe; one test thread owns the object.
#pragma once

#include "TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VARNEL_TEST_FTP_SERVER
#error "define VARNEL_TEST_FTP_SERVER as the path of tools/test_ftp_server.py"
#endif

#ifndef VARNEL_TEST_PYTHON
#define VARNEL_TEST_PYTHON "/usr/bin/python3"
#endif

class FtpServer {
public:
    // The server's misbehaviour (see tools/test_ftp_server.py).
    enum class TMode {
        Normal,
        StallAfterLogin,
        DropData,
        StallData,
        NoConnectBack,
        IntruderConnectBack,
        RefuseFinalName,
        FakeRename,
        NoSize,
        NoRenameOver,
        PartStays,
        PartStaysNoFinalStore,
        TakenAtOnce
    };

    struct TOptions {
        TMode Mode = TMode::Normal;
        // Store ASCII uploads as they came over the wire (no CR LF to LF).
        bool KeepLineEnds = false;
        bool AllowPassive = false;
        // Listen on this port (a server started again where it was); 0
        // picks a free one.
        int Port = 0;
        // The answer to HOST ("none": no answer); empty: pyftpdlib's 500.
        std::string HostReply{};
        // pyftpdlib's permission letters for the account ("d": delete,
        // "w": store); empty: all.
        std::string Permissions{};
    };

    FtpServer() : FtpServer(TOptions{}) {}
    explicit FtpServer(TOptions AOptions, std::string AUser = "varneltest",
                       std::string APassword = "Pw-3xQ9 rT!")
        : FUser(std::move(AUser)), FPassword(std::move(APassword)) {
        std::filesystem::create_directory(FDir.File("home"));
        FCommandLog = FDir.File("commands.log");
        FIntruderLog = FDir.File("intruder.bin");
        Start(AOptions);
    }

    ~FtpServer() { Stop(); }
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;

    int Port() const { return FPort; }
    // "127.0.0.1:<port>", the form of the FTP host setting.
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    const std::string &User() const { return FUser; }
    const std::string &Password() const { return FPassword; }
    // The account's home folder, with a trailing "/".
    std::string Home() const { return FDir.File("home") + "/"; }
    std::string HomeFile(const std::string &AName) const { return Home() + AName; }

    // The commands the server received so far, one per entry, the password
    // masked, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> result;
        std::istringstream in(ReadWholeFile(FCommandLog));
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    // What the intruder of IntruderConnectBack received on the client's
    // data port.
    std::string IntruderReceived() const { return ReadWholeFile(FIntruderLog); }

    // Kills the server and waits for it; nothing when it is gone already.
    void Stop() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            int status = 0;
            while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
            }
            FPid = -1;
        }
        CloseFd(FStdin);
        CloseFd(FStdout);
    }

private:
    static const char *ModeName(TMode AMode) {
        switch (AMode) {
        case TMode::StallAfterLogin:
            return "stall-after-login";
        case TMode::DropData:
            return "drop-data";
        case TMode::StallData:
            return "stall-data";
        case TMode::NoConnectBack:
            return "no-connect-back";
        case TMode::IntruderConnectBack:
            return "intruder-connect-back";
        case TMode::RefuseFinalName:
            return "refuse-final-name";
        case TMode::FakeRename:
            return "fake-rename";
        case TMode::NoSize:
            return "no-size";
        case TMode::NoRenameOver:
            return "no-rename-over";
        case TMode::PartStays:
            return "part-stays";
        case TMode::PartStaysNoFinalStore:
            return "part-stays-no-final-store";
        case TMode::TakenAtOnce:
            return "taken-at-once";
        case TMode::Normal:
            break;
        }
        return "normal";
    }

    static void CloseFd(int &AFd) {
        if (AFd >= 0)
            close(AFd);
        AFd = -1;
    }

    void Start(const TOptions &AOptions) {
        std::vector<std::string> args = {VARNEL_TEST_PYTHON, VARNEL_TEST_FTP_SERVER,
                                         "--user",           FUser,
                                         "--password",       FPassword,
                                         "--home",           Home(),
                                         "--mode",           ModeName(AOptions.Mode),
                                         "--command-log",    FCommandLog};
        if (AOptions.KeepLineEnds)
            args.push_back("--keep-line-ends");
        if (AOptions.AllowPassive)
            args.push_back("--allow-passive");
        if (AOptions.Port != 0) {
            args.push_back("--port");
            args.push_back(std::to_string(AOptions.Port));
        }
        if (!AOptions.HostReply.empty()) {
            args.push_back("--host-reply");
            args.push_back(AOptions.HostReply);
        }
        if (!AOptions.Permissions.empty()) {
            args.push_back("--perm");
            args.push_back(AOptions.Permissions);
        }
        if (AOptions.Mode == TMode::IntruderConnectBack) {
            WriteWholeFile(FIntruderLog, "");
            args.push_back("--intruder-log");
            args.push_back(FIntruderLog);
        }
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("FtpServer: pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::runtime_error("FtpServer: pipe failed");
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (pid < 0) {
            close(in[1]);
            close(out[0]);
            throw std::runtime_error("FtpServer: fork failed");
        }
        FPid = pid;
        FStdin = in[1];
        FStdout = out[0];
        FPort = ReadPort();
    }

    // The first line of the server's output. A server that does not start
    // within a minute (or dies) is a broken test environment.
    int ReadPort() {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd pfd{FStdout, POLLIN, 0};
            const int ready = poll(&pfd, 1, 60000);
            if (ready < 0 && errno == EINTR)
                continue;
            char buffer[64];
            const ssize_t got = ready > 0 ? read(FStdout, buffer, sizeof buffer) : 0;
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                Stop();
                throw std::runtime_error("FtpServer: " VARNEL_TEST_FTP_SERVER
                                         " did not report its port");
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        const int port = std::atoi(line.c_str());
        if (port <= 0 || port > 65535) {
            Stop();
            throw std::runtime_error("FtpServer: bad port line \"" + line + "\"");
        }
        return port;
    }

    TempDir FDir;
    std::string FUser;
    std::string FPassword;
    std::string FCommandLog;
    std::string FIntruderLog;
    pid_t FPid = -1;
    int FStdin = -1;
    int FStdout = -1;
    int FPort = 0;
};
