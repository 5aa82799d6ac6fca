// Bounds on every wait for a database across a network, and the end of a
// wait when the process is asked to stop.
//
// A driver call (logging in, running a statement, fetching rows) blocks its
// thread until the server answers; a server that accepts the connection and
// then says nothing, or a network path that went away, would hold it for
// good. A TDatabaseWait around the call arms a deadline on the watch thread
// (one per process, started on first use). When the deadline passes, or the
// stop check answers true, the watch thread shuts down the connection's
// sockets: the blocked receive returns at once, the driver reports a lost
// connection and the call returns. Check then raises the error that names
// the step and the limit. This needs nothing from the driver, so it bounds
// a driver that ignores its own time-outs as well; the driver's own
// time-outs (login and query time-out attributes) are set too, so that a
// server that does answer ends a slow statement itself.
//
// The sockets of a connection are those that the process opened while the
// connection logged in (found in /proc/self/fd): TConnectionSockets notes
// the process's sockets before the login and takes the new ones after it.
// A socket that another thread of the process opens during that login
// would be taken for the connection's; the service opens its other
// connections (FTP, support) on the thread that logs in, never alongside.
// The connection's TCP sockets also get keep-alive probes, so that a
// network path that goes away is noticed by the kernel between waits too.
//
// Threads: TConnectionSockets may be used from any thread; a TDatabaseWait
// belongs to the thread that makes the driver call.
#pragma once

#include "uVarnelDBError.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The limits of a provider's waits, in seconds (registry values of the
// provider key, see uVarnelProviders.h).
struct TDatabaseLimits {
    // Logging in: from the start of the connect to the open connection.
    int LoginSeconds = 15;
    // A statement: from its start to its first row (or its end).
    int StatementSeconds = 30;
    // Reading: from one row to the next.
    int RowSeconds = 60;
};

// The check, callable from any thread, that tells whether the process was
// asked to stop; the watch thread asks it about every 100 ms while a wait
// is armed. None by default. The service installs its stop check.
void SetDatabaseStopCheck(std::function<bool()> ACheck);
// What the stop check answers now (false without one). Any thread.
bool DatabaseStopRequested();

// What happens when a wait reaches its limit, instead of shutting the
// connection's sockets down: the handler gets the wait's error text ("the
// database did not answer within <limit> s while <step>") on the watch
// thread. None by default; the database worker installs one that reports
// the limit to its parent and ends the process, as a driver that meets a
// broken connection in the middle of an answer may crash instead of
// failing the call.
void SetDatabaseExpiryHandler(std::function<void(const std::string &)> AHandler);

class TConnectionSockets {
public:
    // Notes the sockets the process has now (call just before the login).
    void BeforeLogin();
    // Takes the sockets opened since BeforeLogin as the connection's, and
    // turns on keep-alive probes on them (first probe after AKeepAliveIdle
    // seconds of silence, then every 5 s, given up after 3).
    void AfterLogin(int AKeepAliveIdle);
    // Shuts down (both directions) the connection's sockets; before
    // AfterLogin, every socket opened since BeforeLogin. A socket whose
    // descriptor now names another socket is left alone. Any thread.
    void Break();

private:
    // descriptor -> socket inode
    using TSocketMap = std::map<int, ino_t>;
    static TSocketMap ProcessSockets();

    std::mutex FLock;
    TSocketMap FBefore;
    TSocketMap FOwn;
    bool FLoggedIn = false;
};

// One bounded wait: armed on construction, disarmed on destruction.
class TDatabaseWait {
public:
    // AStep says what waits ("logging in", "running the inventory
    // statement"); ALimitSeconds is the limit the message names; the wait
    // ends after ARemaining. ASockets may be null (nothing to shut down:
    // the caller looks at Ended).
    TDatabaseWait(std::shared_ptr<TConnectionSockets> ASockets, std::string AStep, int ALimitSeconds,
                  std::chrono::milliseconds ARemaining);
    TDatabaseWait(std::shared_ptr<TConnectionSockets> ASockets, std::string AStep, int ALimitSeconds)
        : TDatabaseWait(std::move(ASockets), std::move(AStep), ALimitSeconds,
                        std::chrono::seconds(ALimitSeconds)) {}
    ~TDatabaseWait();
    TDatabaseWait(const TDatabaseWait &) = delete;
    TDatabaseWait &operator=(const TDatabaseWait &) = delete;

    // Raises EDatabaseError when the wait was ended: "the database did not
    // answer within <limit> s while <step>", or "Stop requested while
    // <step>". Nothing otherwise.
    void Check() const;
    // Whether the wait was ended (by its limit or a stop).
    bool Ended() const { return FState->Ended.load() != 0; }
    // Raises the limit's error (the driver reported its own time-out).
    [[noreturn]] void RaiseExpired() const;
    // For a wait kept across many short waits (one per row): Restart gives
    // it ARemaining from now, Pause holds it between the waits (a stop
    // still ends it). A wait that was ended stays ended.
    void Restart(std::chrono::milliseconds ARemaining);
    void Pause();

    // For the watch thread.
    struct TState {
        std::shared_ptr<TConnectionSockets> Sockets;
        std::string Expired; // the error text of the limit
        std::chrono::steady_clock::time_point Deadline;
        std::atomic<int> Ended{0}; // 0 armed, 1 limit, 2 stop
    };

private:
    std::string ExpiredText() const;

    std::shared_ptr<TState> FState;
    std::string FStep;
    int FLimitSeconds;
};
