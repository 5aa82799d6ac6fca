// The settings from the command line: "-settings [-json]" prints them,
// "-set key=value ..." changes them with the configurator's rules
// (uVarnelSettingsRules), "-stores" lists the database's stores with the
// choice the settings make. All three work on the settings of the folder
// the installed service uses (the program's own folder when none is
// recorded), as -check and -status do, and write no log: a log file made by
// root would keep the service's account from writing it.
//
// Main thread only (they use ConnectorSettings).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

class TVarnelConnection;

// Exit codes of "-set".
inline constexpr int SetSaved = 0;
inline constexpr int SetRefused = 1;

// Moves ExeDir to the installed service's folder, when one is recorded;
// false (with the reason on standard error) when the recorded folder is
// refused.
bool UseInstalledServiceFolder();

// Every setting as "key=value", one a line, in the file's order, the
// password as "********"; with `json` one JSON object of the same keys and
// texts. Exit code 0, or 1 (with the reason on `err`) when an existing file
// cannot be read.
int WriteSettings(std::ostream &out, std::ostream &err, bool json);

// "-set": `operands` are "key=value" texts; a value "-" is the next line of
// `in` (without its line end), so a password never stands in the command
// line; an empty line is refused for a password (clearing one takes an
// explicit "key="). Every value is checked before anything is written; a
// store list is also checked against the database's stores (read with the
// settings as they would be after the change), refused when it names a
// store the database does not have, and saved with a WARNING on `err` when
// the database cannot be read. Then the file is changed under the settings
// lock (ChangeConfig) and replaced in one rename, keeping its mode and group;
// `out` gets "VarnelRPro9Service: changed <keys>; saved in <file>" (keys
// only, never a value), or "VarnelRPro9Service: unchanged: <file> holds
// these values already" when every value equals what is saved (the file is
// then not touched). Returns SetSaved (both cases), or SetRefused after
// naming every refused key and its reason on `err` (the file is then
// unchanged, byte for byte), also when the file would grow beyond what a
// load reads.
int SetSettings(const std::vector<std::string> &operands, std::istream &in, std::ostream &out,
                std::ostream &err);

// "-stores": one line per store of the database, tab-separated: the entry
// name of the store setting ("<sbs>.<store>"), the subsidiary's number and
// name, the store's number, code and name, and Y or N as the configurator's
// grid shows it; a heading line first. 0, or 1 when the database cannot be
// read.
int ListStores(std::ostream &out, std::ostream &err);

// The locations ("<sbs>.<store>") of every store of the database, in the
// order of the configurator's store query. Throws what the query throws.
// Needs a Qt application object (the query's thread is awaited with Qt's
// events).
std::vector<std::string> DatabaseLocations(TVarnelConnection &connection);

// The three commands as the program runs them; `args` are the program's
// arguments. -1 when none of them is asked for.
int RunSettingsCommands(const std::vector<std::string> &args);
