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
#include <optional>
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
// Thread-safe (the value is guarded by a lock).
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
// and for a length above 65535 ("Exception in LPad: Range check error").
// Lengths count characters (UTF-8 code points), not bytes; `fill` should be
// an ASCII character.
std::string LPad(std::string_view text, int length, char fill);

// The debug log line that util writes (VarToText's date conversion) goes
// through this hook, because util cannot call the logger directly (the
// logger builds on util). The logger installs its LogDebug here when it
// starts and may remove it (nullptr) when it stops; without a hook the
// lines are dropped. The hook is read atomically on every call and may be
// called from any thread; it must not throw.
using TUtilDebugLogProc = void (*)(std::string_view AMsg, std::string_view AMethod);
void SetUtilDebugLogProc(TUtilDebugLogProc proc);
// The installed hook, or nullptr.
TUtilDebugLogProc UtilDebugLogProc();

// A database field value as text. QString values are treated as text from
// the database: round-tripped through the ANSI code page, and replaced by
// "yyyy-mm-ddThh:nn:ss" when they are 8 or 10 characters long, look like a
// date and convert with the short date format (month/day/year, "/").
// Each attempt to convert a date is logged through the debug hook (method
// "VarToText"): 'Attempting to convert "<text>" to date...' and, when it
// fails, "attempt failed! <reason>" (the text is then returned as it is).
// QByteArray values are 8-bit text in the ANSI code page. Other types:
//   invalid or null                          ""
//   Int, LongLong, ULongLong, Char, SChar, UChar    decimal
//   Double, Float   decimals != 0: printf "%<width>.<decimals>f";
//                   else the shortest form with up to 15 significant
//                   digits ("." decimal point, "E" exponent)
//   QDateTime, QDate   "" for 1899-12-30 00:00:00.000, else
//                      "yyyy-mm-ddThh:nn:ssZ" of the local date and time
//   Bool            "1"/"0" with boolsAsDigits, else "TRUE"/"FALSE"
//   anything else (Short, UShort, UInt, QTime, lists, ...)   "(variant)"
// Never throws (a width or a number of decimals outside 0..100 is held to
// that range).
std::string VarToText(const QVariant &value, bool boolsAsDigits = false, int width = 0,
                      int decimals = 0);
// VarToText of a QString holding the UTF-8 text AText, without building
// the QString (readers that have the text's bytes already).
std::string DatabaseText(std::string AText);

// The program arguments that CmdLineSwitchValue reads (without the program
// path). Read from /proc/self/cmdline until SetProgramArguments is called,
// so that switches can be read during static initialisation, before main
// has seen argv. Thread-safe.
std::vector<std::string> ProgramArguments();
void SetProgramArguments(std::vector<std::string> args);
// Returns to reading /proc/self/cmdline (tests).
void ResetProgramArguments();

// Value of the first argument of the form <switch char><name><":" or
// "="><value>; empty when none matches. `switchChars` empty accepts any
// first character.
std::string CmdLineSwitchValue(std::string_view name, std::string_view switchChars = "-/",
                               bool ignoreCase = true);

// True when an argument is "-name" or "/name" (any case). Used for the
// service's plain switches ("console", "debug", ...).
bool FindCmdLineSwitch(std::string_view name);

// One line naming the system: "<name> <major>.<minor> (Build <n>)" or
// "... (Build <n>: <extra>)": the name is uname's system name ("Linux"),
// major, minor and build are the kernel release's first three numbers and
// the extra text is PRETTY_NAME from /etc/os-release (or
// /usr/lib/os-release) when there is one.
std::string OSDescription();

// The formatting rule behind OSDescription, for a given name, kernel
// version numbers and extra text (empty, or the distribution's name). A
// name that is empty or ends with "?" (system not recognised) gives
// "<name> <major>.<minor>" alone.
std::string FormatOSDescription(const std::string &name, int major, int minor, int build,
                                const std::string &extra);

// Trim, upper case; empty is false, "-1" is true, else true when the first
// character is "1", "T" or "Y".
bool TextToBool(std::string_view text);
// "True" or "False".
std::string BoolToText(bool value);

// Minutes to add to local time to get UTC, as in effect at Now() (for
// example -60 in Central European winter time); from the local time zone
// (TZ honoured). The bias in effect now is used for any value converted,
// whatever that value's own season.
int CurrentUtcBias();
TDateTime LocalToUtc(TDateTime value);
TDateTime UtcToLocal(TDateTime value);
// LocalToUtc(value) formatted "yyyy-mm-dd hh:nn:ss.zzz".
std::string UtcTimestampText(TDateTime value);
// The local time that a "yyyy-mm-dd hh:nn:ss.zzz" UTC text denotes, or 0
// when the text does not parse. Blanks around the text are allowed; the
// time may be left out, or given as hh:nn or hh:nn:ss, and the fraction
// of a second may have 1 to 3 digits (".5" is half a second). A year of
// one or two digits is taken as the nearest such year within 50 years of
// today.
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
