/*
 * Holds the fixed table of every switch the program accepts, each with its argument placeholder
 * and help line. The table is handed out as a span, for the usage text and for refusing an unknown
 * switch before anything starts.
 */
#include "uVarnelServiceSwitches.h"

namespace {

// Each entry is the switch name, the placeholder of its value (empty when it takes none) and its
// help text. Only "set" fills the fourth field; it is also the one switch whose following
// arguments are collected as key=value operands.
constexpr TSwitchDef Switches[] = {
    {"console", "", "run in the foreground (a small window when a display is available)"},
    {"once", "", "one run at once; exit 0 when the batch was written and delivered"},
    {"check", "", "verify the set-up without writing anything; exit 0 when nothing failed"},
    {"status", "", "the service's state, its next run and the last 10 runs"},
    {"settings", "", "print every setting as key=value (passwords as ********)"},
    {"json", "", "with -status or -settings: print one JSON document"},
    {"set", "", "change settings, all or none; a value \"-\" is read from standard input", true},
    {"stores", "", "list the database's subsidiaries and stores with Y/N from the settings"},
    {"trusthost", "", "read the SFTP server's host key, show its fingerprint and record it"},
    {"debug", "", "trace every record and upload nothing"},
    {"INSTALL", "", "install the service"},
    {"UNINSTALL", "", "remove the service"},
    {"SILENT", "", "with -INSTALL or -UNINSTALL: no messages"},
    {"registryroot", "<dir>", "use the registry under <dir> (a demo or test installation)"},
    {"settle", "<seconds>", "the database settle pause at start (120 by default)"},
    {"supportendpoint", "<host>:<port>", "send support notifications there"},
    {"loglevel", "<0..9>", "log level of this run"},
    {"logmachine", "<Y|N>", "Y: start the log with the machine's description"},
    {"tracelogdir", "<dir>", "also write the start-up trace file into <dir>"},
};

} // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run of the
// program.
std::span<const TSwitchDef> ServiceSwitches() { return Switches; }
