// Small helpers shared by the service and the configurator: the program
// directory, paths, padding, field values as text, command-line switches,
// the operating-system description, booleans as text and the conversion of
// stored timestamps between local time and UTC.
//
// Paths use "/" as separator. Every function may be called from any
// thread; ExeDir is changed only by the service's main thread.
#pragma once

#include "uHVDateTime.h"
#include "uHVExceptions.h"

#include <QVariant>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Raised only by LPad.
class ELPadException : public Exception {
public:
    using Exception::Exception;
};

// Directory of the running program file, ending with "/". Set from
// /proc/self/exe on first use; SetExeDir replaces it (the service's
// directory override, tests). The value passed gets a trailing "/".
std::string ExeDir();
void SetExeDir(const std::string &dir);

// Joins parts with "/": each further part loses one leading "/", and a "/"
// is put between the result and the part unless the result already ends
// with one (an empty result does not).
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string JoinPath(const std::vector<std::string> &parts);

// The path with a "/" at its end, unless it is empty or already has one.
std::string WithTrailingBackslash(std::string_view path);

// Cuts `text` to its first `length` characters, or fills it on the left
// with `fill` up to `length`. Throws ELPadException for a negative length
// ("Exception in LPad: Invalid negative length passed in call to LPAD()")
// and for a length above 65535. Lengths count characters, not bytes.
std::string LPad(std::string_view text, int length, char fill);

// A database field value as text. QString values are treated as text from
// the database: round-tripped through the ANSI code page, and replaced by
// "yyyy-mm-ddThh:nn:ss" when they are 8 or 10 characters long, look like a
// date and convert with the short date format (month/day/year, "/").
// QByteArray values are 8-bit text in the ANSI code page. See the .cpp for
// the table of variant types. Never throws.
std::string VarToText(const QVariant &value, bool boolsAsDigits = false, int width = 0,
                      int decimals = 0);

// The program arguments that CmdLineSwitchValue reads (without the program
// path). Read from /proc/self/cmdline until SetProgramArguments is called.
std::vector<std::string> ProgramArguments();
void SetProgramArguments(std::vector<std::string> args);

// Value of the first argument of the form <switch char><name><":" or
// "="><value>; empty when none matches. `switchChars` empty accepts any
// first character.
std::string CmdLineSwitchValue(std::string_view name, std::string_view switchChars = "-/",
                               bool ignoreCase = true);

// True when an argument is "-name" or "/name" (any case). Used for the
// service's plain switches ("console", "debug", ...).
bool FindCmdLineSwitch(std::string_view name);

// One line naming the system: "<name> <major>.<minor> (Build <n>)" or
// "... (Build <n>: <extra>)", from uname and /etc/os-release.
std::string OSDescription();

// The formatting rule behind OSDescription, for a given name, kernel
// version numbers and extra text (empty, or the distribution's name).
std::string FormatOSDescription(const std::string &name, int major, int minor, int build,
                                const std::string &extra);

// Trim, upper case; empty is false, "-1" is true, else true when the first
// character is "1", "T" or "Y".
bool TextToBool(std::string_view text);
// "True" or "False".
std::string BoolToText(bool value);

// Minutes to add to local time to get UTC, as in effect now (for example
// -60 in Central European winter time).
int CurrentUtcBias();
TDateTime LocalToUtc(TDateTime value);
TDateTime UtcToLocal(TDateTime value);
// LocalToUtc(value) formatted "yyyy-mm-dd hh:nn:ss.zzz".
std::string UtcTimestampText(TDateTime value);
// The local time that a "yyyy-mm-dd hh:nn:ss.zzz" UTC text denotes, or 0
// when the text does not parse.
TDateTime ParseUtcTimestamp(std::string_view text);
// Fractional part of `value`: the time of day.
TDateTime TimeOfDay(TDateTime value);

// Trims blanks and control characters at both ends.
std::string Trim(std::string_view text);
// ASCII upper and lower case.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Case-insensitive comparison (ASCII letters and, through Qt, the rest).
bool SameText(std::string_view a, std::string_view b);
// Decimal integer with optional sign and surrounding blanks; std::nullopt
// when the text is not an integer in the 32-bit range.
std::optional<int> TryStrToInt(std::string_view text);
