/*
 * Bounds blocking driver calls: each TDatabaseWait registers a shared TState with the single watch
 * thread. About every 100 ms that thread marks the waits whose deadline passed or that a stop
 * ended, then, outside its lock, runs the expiry handler or shuts the wait's sockets down.
 * TConnectionSockets finds a connection's sockets by comparing the process's socket descriptors in
 * /proc/self/fd before and after the login. The stop check and the expiry handler are process-wide
 * and share one mutex; each is copied out before it is called.
 */
#include "uVarnelDBWatch.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::mutex GStopCheckLock;
std::function<bool()> GStopCheck;
std::function<void(const std::string &)> GExpiryHandler;

// Returns a copy, so the handler runs without GStopCheckLock held.
std::function<void(const std::string &)> ExpiryHandler() {
    std::lock_guard lock(GStopCheckLock);
    return GExpiryHandler;
}

// The process's one watch thread: looks at the armed waits every 100 ms.
// Its object lives until the process ends; the thread is joined then.
class TWatch {
public:
    // Built on first use by a TDatabaseWait, and its thread starts in the constructor.
    static TWatch &Instance() {
        static TWatch watch;
        return watch;
    }

    // The thread is not woken: it looks every 100 ms, which is close
    // enough for limits of seconds, and a wait armed for every row must
    // not cost a thread switch.
    void Arm(const std::shared_ptr<TDatabaseWait::TState> &AState) {
        std::lock_guard lock(FLock);
        FWaits.push_back(AState);
    }

    // Taken under FLock because Run compares Deadline under the same lock.
    void SetDeadline(TDatabaseWait::TState &AState, std::chrono::steady_clock::time_point ADeadline) {
        std::lock_guard lock(FLock);
        AState.Deadline = ADeadline;
    }

    void Disarm(const std::shared_ptr<TDatabaseWait::TState> &AState) {
        std::lock_guard lock(FLock);
        std::erase(FWaits, AState);
    }

    ~TWatch() {
        {
            std::lock_guard lock(FLock);
            FQuit = true;
        }
        FWake.notify_one();
        if (FThread.joinable())
            FThread.join();
    }

private:
    TWatch() : FThread([this] { Run(); }) {}

    void Run() {
        std::unique_lock lock(FLock);
        while (!FQuit) {
            // Only the destructor notifies FWake, so otherwise each pass starts when the 100 ms
            // time-out runs out.
            FWake.wait_for(lock, std::chrono::milliseconds(100));
            if (FWaits.empty())
                continue;
            const bool stop = DatabaseStopRequested();
            const auto now = std::chrono::steady_clock::now();
            std::vector<std::shared_ptr<TDatabaseWait::TState>> ended;
            for (const auto &wait : FWaits) {
                int expected = 0;
                // A stop (2) wins over a passed deadline (1). The exchange from 0 marks a wait
                // once: an ended wait stays in FWaits until it is disarmed but is never collected
                // again, so its sockets are shut down once.
                const int why = stop ? 2 : now >= wait->Deadline ? 1 : 0;
                if (why && wait->Ended.compare_exchange_strong(expected, why))
                    ended.push_back(wait);
            }
            // Shutting sockets down needs no lock of ours; the waits stay
            // alive through the shared pointers.
            lock.unlock();
            // With a handler set, a limit goes to the handler instead of shutting sockets, while a
            // stop always shuts them. A wait with null Sockets and no handler is only marked, and
            // its caller sees Ended.
            const auto expiry = ExpiryHandler();
            for (const auto &wait : ended)
                if (expiry && wait->Ended.load() == 1)
                    expiry(wait->Expired);
                else if (wait->Sockets)
                    wait->Sockets->Break();
            lock.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::vector<std::shared_ptr<TDatabaseWait::TState>> FWaits;
    bool FQuit = false;
    std::thread FThread;
};

} // namespace

void SetDatabaseExpiryHandler(std::function<void(const std::string &)> AHandler) {
    std::lock_guard lock(GStopCheckLock);
    GExpiryHandler = std::move(AHandler);
}

void SetDatabaseStopCheck(std::function<bool()> ACheck) {
    std::lock_guard lock(GStopCheckLock);
    GStopCheck = std::move(ACheck);
}

bool DatabaseStopRequested() {
    std::function<bool()> check;
    {
        std::lock_guard lock(GStopCheckLock);
        check = GStopCheck;
    }
    return check && check();
}

TConnectionSockets::TSocketMap TConnectionSockets::ProcessSockets() {
    TSocketMap sockets;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return sockets;
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", names with trailing characters, and the directory stream's own
        // descriptor.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode))
            sockets.emplace(static_cast<int>(fd), st.st_ino);
    }
    closedir(dir);
    return sockets;
}

void TConnectionSockets::BeforeLogin() {
    TSocketMap now = ProcessSockets();
    std::lock_guard lock(FLock);
    FBefore = std::move(now);
    FOwn.clear();
    FLoggedIn = false;
}

void TConnectionSockets::AfterLogin(int AKeepAliveIdle) {
    TSocketMap own;
    for (const auto &[fd, inode] : ProcessSockets()) {
        const auto before = FBefore.find(fd);
        // A socket counts as new when its descriptor is new or now names another inode, so a
        // descriptor number reused for a new socket during the login is taken.
        if (before == FBefore.end() || before->second != inode)
            own.emplace(fd, inode);
    }
    for (const auto &[fd, inode] : own) {
        // Fails harmlessly on a local (Unix) socket.
        const int on = 1, idle = std::max(1, AKeepAliveIdle), interval = 5, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    std::lock_guard lock(FLock);
    FOwn = std::move(own);
    FLoggedIn = true;
}

void TConnectionSockets::Break() {
    TSocketMap targets;
    {
        std::lock_guard lock(FLock);
        if (FLoggedIn) {
            // After the login these are the sockets noted by AfterLogin; before it, the sockets
            // new since BeforeLogin are worked out now.
            targets = FOwn;
        } else {
            for (const auto &[fd, inode] : ProcessSockets()) {
                const auto before = FBefore.find(fd);
                if (before == FBefore.end() || before->second != inode)
                    targets.emplace(fd, inode);
            }
        }
    }
    for (const auto &[fd, inode] : targets) {
        // The descriptor may have been closed and reused since: only the
        // same socket is shut down. (It is never closed here: the driver
        // owns it and closes it.)
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode)
            shutdown(fd, SHUT_RDWR);
    }
}

TDatabaseWait::TDatabaseWait(std::shared_ptr<TConnectionSockets> ASockets, std::string AStep,
                             int ALimitSeconds, std::chrono::milliseconds ARemaining)
    : FState(std::make_shared<TState>()), FStep(std::move(AStep)), FLimitSeconds(ALimitSeconds) {
    FState->Sockets = std::move(ASockets);
    // The text and the deadline are set before Arm hands the state to the watch thread, which
    // reads both.
    FState->Expired = ExpiredText();
    // A negative remainder becomes zero, so the wait ends at the watch thread's next pass.
    FState->Deadline = std::chrono::steady_clock::now() + std::max(ARemaining, std::chrono::milliseconds(0));
    TWatch::Instance().Arm(FState);
}

// The watch thread may still hold this state from its current pass; its shared pointer keeps the
// state alive until then.
TDatabaseWait::~TDatabaseWait() { TWatch::Instance().Disarm(FState); }

void TDatabaseWait::Check() const {
    switch (FState->Ended.load()) {
    case 1:
        RaiseExpired();
    case 2:
        throw EDatabaseError("Stop requested while " + FStep);
    default:
        break;
    }
}

// Ended is not reset, so a wait that already ended stays ended.
void TDatabaseWait::Restart(std::chrono::milliseconds ARemaining) {
    TWatch::Instance().SetDeadline(
        *FState, std::chrono::steady_clock::now() + std::max(ARemaining, std::chrono::milliseconds(0)));
}

void TDatabaseWait::Pause() {
    // time_point::max is never reached, so only a stop ends a paused wait.
    TWatch::Instance().SetDeadline(*FState, std::chrono::steady_clock::time_point::max());
}

std::string TDatabaseWait::ExpiredText() const {
    // Example: a limit of 30 and the step "logging in" give "the database did not answer within 30
    // s while logging in".
    return "the database did not answer within " + std::to_string(FLimitSeconds) + " s while " + FStep;
}

void TDatabaseWait::RaiseExpired() const { throw EDatabaseError(ExpiredText()); }
