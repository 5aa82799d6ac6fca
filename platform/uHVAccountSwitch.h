// Root becomes the installation's account before it touches anything of the
// installation.
//
// The data folder, the registry and the run folder of an installation that
// the package made belong to the service's account (varnel) and are written
// by the members of its group. A program that root starts there would
// otherwise create, follow and load what those members put in place (files
// through planted links, a driver named in the registry). So a program run
// by root in an installation that another account keeps switches, first of
// all, to that account: its uid, its primary group and its supplementary
// groups (as "runuser -u <account>" does, with its HOME, USER, LOGNAME and
// SHELL). Root in an installation that root keeps (a build tree, a demo)
// stays root; so does everyone else.
//
// The installation's account is the owner of the registry root, else of the
// folder that holds the settings file (both reached without following a link
// others could have planted).
#pragma once

#include <string>

// Call at the very start of a program, once its registry root is known and
// before any file of the installation is opened, any setting read or any
// driver or Qt plug-in loaded. `settingsFile` is the settings file's path.
// Empty when the program may go on (switched, or nothing to switch); else
// why root could not become the installation's account, and the program
// must not go on as root.
std::string BecomeInstallationAccount(const std::string &settingsFile);

// What the switch of this process did ("" when none was made), for the
// debug trace.
const std::string &AccountSwitchNote();
