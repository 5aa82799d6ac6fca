// The command line of a program as a whole: which switches it knows, the
// usage text that lists them, and the decision whether to show that text,
// show the versions, refuse an unknown switch or go on.
//
// A switch is "-name" or "/name" in any letter case; a switch with a value
// is "-name=value" (or "-name:value"), as CmdLineSwitchValue reads it. Help
// is asked for by "-help", "--help", "-h", "-?", "/?" (and "/help", "/h");
// the versions by "-version", "--version", "/version".
//
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TSwitchDef {
    std::string_view Name;  // without "-", compared without regard to case
    std::string_view Value; // "" for a plain switch, else the value's placeholder ("<dir>")
    std::string_view Help;  // one line
    // The arguments after this switch that are no switches belong to it
    // ("-set key=value ...").
    bool TakesOperands = false;
};

// An option another part of the program reads itself (Qt's "-platform"),
// given as "-name" or "--name" in this exact case; `SeparateValue`: the next
// argument is its value. A name ending with "=" ("style=") takes its value
// in the same argument.
struct TForeignOption {
    std::string_view Name;
    bool SeparateValue = false;
};

enum class TCommandLineRequest { clrRun, clrHelp, clrVersion, clrRefused };

struct TCommandLineVerdict {
    TCommandLineRequest Request = TCommandLineRequest::clrRun;
    // clrRefused: what is wrong, one line naming the argument.
    std::string Problem;
};

// Reads `args` (without the program path): help wins over the versions, and
// both over anything else; otherwise every argument must be one of
// `switches` (a value switch with a value, a plain one without), an operand
// of a switch that takes operands, or one of `foreign`.
TCommandLineVerdict CheckCommandLine(const std::vector<std::string> &args,
                                     std::span<const TSwitchDef> switches,
                                     std::span<const TForeignOption> foreign = {});

// "Usage: <program> [switch ...]", `summary` when not empty, then one line per
// switch ("  -name=<value>  help", the help texts lined up), then the help and
// version switches.
std::string UsageText(std::string_view program, std::string_view summary,
                      std::span<const TSwitchDef> switches);

// The whole answer of a program to its command line: the usage text on
// standard output (exit code 0) for help, the versions of the running
// program file there (0), or the problem and the usage text on standard
// error (2); -1 when the program goes on.
int AnswerCommandLine(const std::vector<std::string> &args, std::string_view program,
                      std::string_view summary, std::span<const TSwitchDef> switches,
                      std::span<const TForeignOption> foreign = {});

// The command-line options of QGuiApplication, its platform plugins and
// QApplication, for programs that open windows.
std::span<const TForeignOption> QtOptions();

// The product both programs belong to, as the version text names it.
inline constexpr std::string_view VarnelProductName = "Varnel connector for Retail Pro 9";

// "<program> <file version>\n<product> <product version>\n" from the version
// marker of the program file at `programPath` ("unknown" where it has none).
std::string VersionText(std::string_view program, std::string_view product,
                        const std::string &programPath);
