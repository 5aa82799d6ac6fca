// The setup check of VarnelRPro9Service ("-check"): tells an administrator,
// before the first scheduled run, whether everything a run needs works.
//
// Checks, in this order, one line each:
//   Settings file     the configuration file can be read and written, and
//                     its folder takes the new file a save renames over it;
//   Merchant ID       set;
//   Stores            at least one location included;
//   Batch folder      ExeDir/Batch/ writable (or creatable);
//   Log folder        the log folder writable (or creatable);
//   Oracle client     tnsnames.ora and its RPROODS alias found (which file
//                     and how), unless a database host is configured;
//   Database          the session opens; then one line per included
//   Location <s.t>    location with its item count (the inventory statement
//                     the scan runs, counted);
//   FTP account       the configured account logs in (Connect, no upload;
//                     the service's time-outs);
//   Support endpoint  answers an HTTP request (a warning only).
//
// The check writes no batch and changes no setting: the settings are only
// loaded, folders are probed with a temporary file that is removed at
// once, and nothing of the run cycle (which saves the settings) is used.
// It works in the folder the installed service works in. Every check
// catches its own failures, so a broken part gives a FAIL line, not an
// abort, and every network wait is bounded.
#pragma once

#include <ostream>
#include <string>

enum class TCheckResult { crOK, crWarn, crFail };

struct TCheckLine {
    TCheckResult Result = TCheckResult::crOK;
    std::string Subject;
    std::string Reason;
};

// "OK   <subject>: <reason>", with "WARN " and "FAIL " likewise.
std::string CheckLineText(const TCheckLine &ALine);

// Runs every check, writes each line to AOut as soon as it is known and to
// the log (area "Connector.SetupCheck": OK as INFO, WARN as WARNING, FAIL
// as ERROR). Returns 0 when no check failed (warnings do not count), else
// 1. Needs a Qt application object (the database drivers) and the
// program's start-up (logging) done.
int RunSetupCheck(std::ostream &AOut);

// The "-check" mode of the program: a Qt application object, then
// RunSetupCheck on standard output.
int RunCheckMode(int argc, char *argv[]);
