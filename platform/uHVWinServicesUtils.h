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
// non-root caller may do so. Otherwise a start spawns the installed command
// line (which needs write access to the run directory) and a stop is sent
// over the control socket.
//
// The functions block the calling thread; StartWinService lets the calling
// thread's pending Qt events run while it waits. Call from any thread.
#pragma once

#include "uHVServiceStatus.h"

#include <string>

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

// Starts the installed program of the service, detached from the caller (a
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
