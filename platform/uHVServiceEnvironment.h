// The service's environment for the programs run by hand. The unit reads
// the Oracle client's variables from /etc/default/varnel-connector
// (EnvironmentFile=); a command an administrator types (-check, -stores,
// -once, the configurator) did not, and so failed where the service works.
// At the start of both programs, each of ORACLE_HOME, TNS_ADMIN,
// LD_LIBRARY_PATH and ODBCSYSINI that is not set in the environment is
// taken from that file; a value set in the environment wins.
//
// The file is trusted only as root's: a regular file owned by root and
// writable by nobody else (else it is refused whole, and the programs go
// on with the environment they have). It is read as systemd reads it:
// NAME=value lines, blanks around them ignored, "#" and ";" begin a comment
// line, a value in matching double or single quotes loses them.
//
// LD_LIBRARY_PATH acts only when a program starts (the dynamic loader reads
// it once; unixODBC's later dlopen of Oracle's driver uses what it read
// then), so a program that takes it from the file executes itself again
// (/proc/self/exe, the same arguments) with it set, before anything else
// has run; the other variables are read when they are used and are set in
// the process. VARNEL_ENVIRONMENT_FROM_FILE carries the names taken from the
// file into the new program image, so that -check can say where each came
// from.
//
// Main thread, at program start, before other threads exist (setenv).
#pragma once

#include <string>
#include <vector>

inline constexpr const char *ServiceEnvironmentFile = "/etc/default/varnel-connector";

struct TEnvironmentOrigin {
    std::string Name;
    std::string Value; // empty when not set
    bool FromFile = false;
};

// Reads `file` and sets each of the variables above that is not set (or
// set empty) from it; returns the names it set. A missing file sets
// nothing; a refused or unreadable one sets nothing and says why in
// `refusal`.
std::vector<std::string> LoadServiceEnvironment(const std::string &file, std::string &refusal);

// The programs' start: LoadServiceEnvironment(file), then, when
// LD_LIBRARY_PATH came from the file, executes the program again (a failed
// exec is reported on standard error and the program goes on). Tests name
// another file.
void AdoptServiceEnvironment(char *argv[], const std::string &file = ServiceEnvironmentFile);

// Each variable, its value and whether it came from the file (in this
// process or the one that executed it again).
std::vector<TEnvironmentOrigin> ServiceEnvironmentOrigins();

// One line for -check: "ORACLE_HOME=... (from /etc/default/varnel-connector),
// TNS_ADMIN not set, ..." and the refusal of the file when there was one.
std::string ServiceEnvironmentText();
// Why the file was refused at this program's start; empty when it was not.
std::string ServiceEnvironmentRefusal();
