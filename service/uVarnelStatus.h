// `VarnelRPro9Service -status [-json]`: the service's state, its next
// scheduled run and its last runs from the run history, for an operator.
//
// The report only reads: the service's run files, the registry, the
// settings file and the run history. Whatever of them cannot be read is
// said in the report, never fatal. Call from one thread at a time (it
// loads the process-wide settings).
#pragma once

#include "uHVDateTime.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRunHistory.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Exit codes of the status command.
inline constexpr int StatusLastRunDelivered = 0;
inline constexpr int StatusLastRunNotDelivered = 1;
inline constexpr int StatusNoHistory = 2;
// The caller may not read the service's state (not root, not the service's
// account, not a member of the control group).
inline constexpr int StatusNoAccess = 2;

// Runs shown by the status command, newest first.
inline constexpr std::size_t StatusRunCount = 10;

// When the service starts its next run, as its schedule computes it from
// `settings` at `now`: the next time of day of the weekly times, or the
// interval counted from the end of the last run in `history` (the service
// counts from there). A run due inside the sleep window waits for its end.
// No time when it cannot be known (interval schedule, no run yet); `Note`
// says how the time was found or why there is none.
struct TNextRun {
    std::optional<TDateTime> Time;
    std::string Note;
};
TNextRun NextScheduledRun(const TConnectorSettings &settings, TDateTime now,
                          const std::vector<TRunRecord> &history);

// Why the calling account cannot read the service's state (the registry or
// its run folder refuses it: "<folder> cannot be read: not a member of the
// group varnel; ask an administrator to add you"); std::nullopt when it can.
std::optional<std::string> StatusAccessProblem();

// Text of a service state code (QueryWinServiceState's), "not installed"
// for -1.
std::string ServiceStateText(int state);

// Writes the report to `out` (a table, or one JSON document when `json`)
// and returns its exit code. The next run is the one the running service
// reported in its status; the schedule's (NextScheduledRun) when it is not
// running, has not reported one, or a run-immediately request waits.
// Exit codes: StatusLastRunDelivered, StatusLastRunNotDelivered (of the
// newest run that ran: a run skipped for the run lock does not count), or
// StatusNoHistory when the history holds no readable run that ran. Reads
// the settings and the history from ExeDir(); the
// caller moves ExeDir to the recorded service folder first.
int WriteStatusReport(std::ostream &out, bool json);

// The "status" switch of the program: moves ExeDir to the recorded service
// folder, writes the report to standard output and returns its exit code.
// An account that may not read the state gets StatusAccessProblem's text on
// standard error (and as {"error", "exitCode"} with `json`) and
// StatusNoAccess.
int RunStatusCommand(bool json);
