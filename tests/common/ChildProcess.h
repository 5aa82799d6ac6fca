// Programs that tests run: a command run to its end (RunCommand), and a
// server kept running for the life of an object (ChildProcess).
//
// A child is asked to receive SIGKILL when the test process ends, so that no
// server outlives a test that crashed. Not thread-safe; one test thread owns
// each object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace child_process_detail {

// Forks and execs AArgs; the child's standard input comes from AInput (or
// /dev/null), its output and errors go to AOutput (or /dev/null).
inline pid_t Spawn(const std::vector<std::string> &AArgs, int AInput, int AOutput) {
    std::vector<std::string> args = AArgs;
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(AInput >= 0 ? AInput : null, STDIN_FILENO);
        dup2(AOutput >= 0 ? AOutput : null, STDOUT_FILENO);
        dup2(AOutput >= 0 ? AOutput : null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (null >= 0)
        close(null);
    if (pid < 0)
        throw std::runtime_error("fork failed for " + AArgs.front());
    return pid;
}

inline int Reap(pid_t APid) {
    int status = 0;
    while (waitpid(APid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace child_process_detail

// Starts AArgs with a pipe on its standard input and its standard output
// in AOutputFile (none when empty); the child's pid and the pipe's writing
// end, which the caller closes to end the child's input.
inline std::pair<pid_t, int> SpawnWithInput(const std::vector<std::string> &AArgs,
                                            const std::string &AOutputFile = "") {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int out = AOutputFile.empty()
                        ? -1
                        : open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid;
    try {
        pid = child_process_detail::Spawn(AArgs, in[0], out);
    } catch (...) {
        close(in[0]);
        close(in[1]);
        if (out >= 0)
            close(out);
        throw;
    }
    close(in[0]);
    if (out >= 0)
        close(out);
    return {pid, in[1]};
}

// Runs a program (full path first) to its end, feeding it AInput, and gives
// its exit code; its output is written to AOutputFile when one is named.
inline int RunCommand(const std::vector<std::string> &AArgs, const std::string &AInput = "",
                      const std::string &AOutputFile = "") {
    const auto [pid, input] = SpawnWithInput(AArgs, AOutputFile);
    signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < AInput.size();) {
        const ssize_t n = write(input, AInput.data() + done, AInput.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(input);
    return child_process_detail::Reap(pid);
}

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon).
inline int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// A server program running until the object goes away (killed and reaped).
class ChildProcess {
public:
    // Starts AArgs with its output in AOutputFile, then waits until
    // something accepts connections on 127.0.0.1:APort. A server that dies
    // or does not listen within a minute is a broken test environment.
    ChildProcess(const std::vector<std::string> &AArgs, const std::string &AOutputFile,
                 int APort) {
        const int out =
            open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FPid = child_process_detail::Spawn(AArgs, -1, out);
        if (out >= 0)
            close(out);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!Accepts(APort)) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                throw std::runtime_error(AArgs.front() + " ended at start; see " + AOutputFile);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Stop();
                throw std::runtime_error(AArgs.front() + " does not listen; see " + AOutputFile);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void Stop() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            child_process_detail::Reap(FPid);
            FPid = -1;
        }
    }
    // Sends ASignal (a server's own way to shut down) and waits up to
    // AGrace for the server to end; kills it after that.
    void Stop(int ASignal, std::chrono::milliseconds AGrace) {
        if (FPid <= 0)
            return;
        kill(FPid, ASignal);
        const auto deadline = std::chrono::steady_clock::now() + AGrace;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
    }

private:
    static bool Accepts(int APort) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(APort));
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    pid_t FPid = -1;
};
