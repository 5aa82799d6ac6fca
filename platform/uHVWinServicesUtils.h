// Service control for the configurator: query, start and stop an installed
// service (see uHVServiceHost.h for the program side). The machine name
// must be empty (or "." or "localhost"): only the local machine is served;
// any other name fails as an unreachable machine does.
//
// Rights: root, the service's own account and members of the control group
// (uHVServiceStatus.h) may query, start and stop; the control socket refuses
// anyone else (ERROR_ACCESS_DENIED, logged with the reason).
//
// Where systemd manages the installed service (ManagingSystemdUnit in
// uHVSystemdUnit.h: the unit is recorded and present, systemd runs as init),
// start and stop go through "systemctl start|stop <unit>", so the service
// always runs under the unit's account and sandbox; polkit decides whether a
// non-root caller may do so. Otherwise a stop is sent over the control
// socket, and a start spawns the installed command line under the service's
// account (ServiceAccount below), never under another caller's: that
// account starts it as itself; root starts it as that account (its group
// and supplementary groups, as "runuser -u <account>" does) without
// touching the run directory itself; anyone else is refused, and
// ServiceStartAdvice says how to start it.
//
// The functions block the calling thread; StartWinService lets the calling
// thread's pending Qt events run while it waits. Call from any thread.
#pragma once

#include "uHVServiceStatus.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Upper bound of StopWinService's wait for the service to stop.
inline constexpr int StopWaitLimitMs = 60000;
// Shortest sleep between two status queries of StopWinService.
inline constexpr int StopPollMinMs = 100;
// Wait hint of the start-pending status that a start reports until the
// service process reports its own.
inline constexpr int InitialStartWaitHintMs = 2000;

// The service's state (SERVICE_STOPPED ... SERVICE_PAUSED), or -1 when the
// service is not installed or its state cannot be read.
int QueryWinServiceState(const std::string &MachineName, const std::string &ServiceName);

// Why the calling account may not read the state of services: the registry
// root or the run folder refuses it ("<folder> cannot be read: not a member
// of the group varnel; ask an administrator to add you"); std::nullopt
// when it may (root always may).
std::optional<std::string> ServiceAccessProblem();

// Why QueryWinServiceState gives -1 for the service, in words: the calling
// account may not read it (ServiceAccessProblem's text), the service is not
// installed, the service database cannot be read, or its recorded state
// cannot be read. Never throws.
std::string ServiceStateUnknownReason(const std::string &ServiceName);

// The account a service runs under where systemd does not manage it: the
// owner of the registry root, the account that keeps the service database
// and the run files (varnel for the Debian package). Its name, ids and
// supplementary groups as the user database lists them.
struct TServiceAccount {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups; // supplementary groups, the primary one included
    std::string Home;
    std::string Shell;
};
// std::nullopt when the registry root cannot be read or its owner has no
// entry in the user database; `failure` then says which.
std::optional<TServiceAccount> ServiceAccount(std::string &failure);
// The account of `uid` as the user database lists it; std::nullopt (and
// `failure` saying so) when it has none.
std::optional<TServiceAccount> AccountOfUid(uid_t uid, std::string &failure);

// Why the calling account may not start the service through StartWinService
// and how it can be started instead ("runuser -u <account> -- <installed
// command line>" as root, or systemctl where a unit is recorded); "" when
// StartWinService may start it (root, the service's account, or a service
// that systemd manages).
std::string ServiceStartAdvice(const std::string &ServiceName);

// Starts the installed program of the service (under ServiceAccount, see
// above), detached from the caller (a
// session of its own, no terminal, standard streams on /dev/null), and waits
// while the service reports a start in progress: each step waits the wait
// hint in whole seconds (at least 1, at most 10, at most the remaining
// timeout), then queries again. The wait ends when the service runs, the
// timeout is used up, a query fails, the check point goes down, or the
// service has stopped again (its start failed). Returns whether the service
// ended running. A service that is already running or starting is not
// started again (false).
bool StartWinService(const std::string &MachineName, const std::string &ServiceName,
                     int TimeoutSeconds);

// Sends the stop request and waits while the service reports the stop in
// progress: each step sleeps the wait hint (at least StopPollMinMs, at most
// 10 s), then queries again. The wait ends when the service has stopped, a
// query fails, the check point goes down, the service returns to another
// state (it refused), or after `MaxWaitMs` in all. Returns whether the
// service ended stopped; stopping a stopped service returns true.
bool StopWinService(const std::string &MachineName, const std::string &ServiceName,
                    int MaxWaitMs = StopWaitLimitMs);
