// The service framework of the service program: the program side of what
// Windows' service control manager offers. A program derives from TService,
// overrides the callbacks it needs and hands control to Run from main().
//
//   program -INSTALL [-SILENT]    registers the service (service database in
//                                 the registry, a systemd unit when the
//                                 machine runs systemd), runs
//                                 ServiceAfterInstall, prints the outcome
//   program -UNINSTALL [-SILENT]  ServiceBeforeUninstall, removes both,
//                                 ServiceAfterUninstall, prints the outcome
//   program                       runs the service (what StartWinService and
//                                 the systemd unit start)
//   -registryroot=<dir>           with any of the above: use the registry
//                                 under <dir> (SetRegistryRoot). INSTALL
//                                 writes it into the installed command line
//                                 when the root is not the default, so the
//                                 started service uses the same registry.
// Switches take "-" or "/" in front, in any letter case.
//
// Running, the service's umask is 0007 whoever started it: the files it
// creates are its group's to share (modes asked for are kept for the owner
// and the group) and never others'. The host keeps the service's status in
// its run files (see
// uHVServiceStatus.h), takes control requests (stop, pause, continue,
// interrogate) on the service's control socket and from SIGTERM/SIGINT
// (as a stop), and calls the callbacks on one service thread. That thread
// has a Qt event loop: control requests arrive there as queued calls and
// are dispatched by ProcessRequests, together with the thread's other Qt
// events (timers and queued calls of objects created on it). The run files
// are removed when the service ends; after a crash the status reads stopped
// because its process is gone.
#pragma once

#include "uHVExceptions.h"
#include "uHVServiceStatus.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// Records `text` (one line: when the service will next do its work, as it
// worked it out) in the reported status of the service that this process
// runs now, so that a status query shows it; does nothing when the process
// runs no service (console mode, a single run). Any thread.
//
// Under systemd the status text of the unit (`systemctl status`, sd_notify
// STATUS=) says the last run's result and this next run, and when a run
// result is waiting (ReportServiceRunResult) the journal gets its one INFO
// line now, with the next run.
void ReportServiceNextRun(const std::string &text);

// Records the result of the run the service has just finished: `endTime`
// (when it ended) and `summary` (one line: delivered or not, items, bytes,
// seconds). The next ReportServiceNextRun writes "Run <summary>; next run
// <time>" to the journal at priority info (never to the log files) and puts
// both into the unit's status text; a result still waiting when the service
// ends is written then. Does nothing when the process runs no service. Any
// thread.
void ReportServiceRunResult(const std::string &endTime, const std::string &summary);

// Systemd's watchdog (WatchdogSec= of the unit; WATCHDOG_USEC): the service
// thread feeds it (WATCHDOG=1) from its event loop, at least every 10 s and
// twice per watchdog period, so it is fed whenever the thread comes back to
// its events (idle, between a scan's blocks of rows, in its pauses). A
// blocking step that makes progress without returning to the event loop (an
// upload: curl's progress callback) calls ReportServiceAlive, which feeds
// it at the same pace. A service thread stuck longer than the period is
// killed and restarted by systemd. Does nothing without a watchdog or when
// the process runs no service. Any thread; cheap.
void ReportServiceAlive();

inline constexpr const char *VarnelServiceName = "VarnelRPro9Connector";
inline constexpr const char *VarnelServiceDisplayName = "Varnel Service for Retail Pro 9";
// The unit that the Debian package installs for the service.
inline constexpr const char *VarnelPackagedUnit = "varnel-connector.service";

// An installation or service control failure.
class EServiceError : public Exception {
public:
    using Exception::Exception;
};

struct TServiceAttributes {
    std::string Name = VarnelServiceName;
    std::string DisplayName = VarnelServiceDisplayName;
    std::string Description; // written to the service database when not empty
    int StartType = SERVICE_AUTO_START;
    int WaitHint = 5000; // ms, reported while starting and stopping
    bool AllowStop = true;
    bool AllowPause = true;
    bool Interactive = true; // recorded in the service type, as Windows does
    // A systemd unit that an installation package ships for this service;
    // INSTALL uses it, when it is there, instead of writing its own.
    std::string PackagedUnit = VarnelPackagedUnit;
};

class TService {
public:
    explicit TService(TServiceAttributes attributes = {});
    virtual ~TService();
    TService(const TService &) = delete;
    TService &operator=(const TService &) = delete;

    const TServiceAttributes &Attributes() const { return FAttributes; }

    // The program entry: acts on the switches above and returns the exit
    // code (0 success; 1 failure; 2 when the service is already running in
    // another process). Call it once, from the main thread. A
    // QCoreApplication is created when the program has none.
    int Run(int argc, char *argv[]);

    // --- Callbacks on the service thread. Exceptions escaping them are
    // logged; from ServiceStart they mean "not started", from the control
    // callbacks "refused".

    // The service is starting; set Started to false to refuse.
    virtual void ServiceStart(bool &Started);
    // Runs after a successful start until the service should end. The
    // default processes requests until Terminated. An override must keep
    // calling ProcessRequests (the stop request arrives through it).
    virtual void ServiceExecute();
    // A stop request; set Stopped to false to refuse it. When accepted the
    // host sets Terminated, which ends ProcessRequests(true).
    virtual void ServiceStop(bool &Stopped);
    virtual void ServicePause(bool &Paused);
    virtual void ServiceContinue(bool &Continued);

    // --- Callbacks of INSTALL and UNINSTALL, on the main thread. An
    // exception escaping them is reported as the failure of the operation.
    virtual void ServiceAfterInstall();
    virtual void ServiceBeforeUninstall();
    virtual void ServiceAfterUninstall();

    // --- Service thread only.

    // With WaitForMessage: dispatches the thread's events, sleeping while
    // there are none, until Terminated; returns at once if already
    // terminated. Without: dispatches the events pending now and returns.
    // Slots and timer handlers run from here must not let exceptions escape
    // (Qt's event loop cannot carry them).
    void ProcessRequests(bool WaitForMessage);
    // Tells the control side that a long start or stop is progressing:
    // re-reports the pending state with the check point increased and
    // `waitHint` (ms; 0 keeps the attribute's value).
    void ReportProgress(int waitHint = 0);

    // Any thread.
    bool Terminated() const { return FTerminated.load(); }
    // The state the service reports now (SERVICE_STOPPED when not running).
    int Status() const;

private:
    struct TRuntime;
    friend struct TRuntime;
    friend void ReportServiceNextRun(const std::string &text);
    friend void ReportServiceRunResult(const std::string &endTime, const std::string &summary);
    friend void ReportServiceAlive();
    // The runtime of the service this process runs now (Serve sets it).
    static std::mutex FServingLock;
    static std::weak_ptr<TRuntime> FServing;
    static std::shared_ptr<TRuntime> ServingRuntime();

    int Install(bool silent);
    int Uninstall(bool silent);
    int Serve();

    TServiceAttributes FAttributes;
    std::atomic<bool> FTerminated{false};
    // Shared with ReportServiceNextRun, which may hold it a moment longer.
    std::shared_ptr<TRuntime> FRuntime;
};
