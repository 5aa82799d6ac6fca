// A program run to its end through the shell with its standard output and
// standard error kept apart, for tests of command-line behaviour.
#pragma once

#include "ChildProcess.h"
#include "TempDir.h"

#include <string>
#include <vector>

// `text` quoted for /bin/sh.
inline std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct TProgramRun {
    int Code;
    std::string Out, Err;
};

// Runs `shellPrefix` (plain shell text: assignments, "unset ...;") and then
// `args`, quoted, feeding it `input`; the output files are made in `dir`.
inline TProgramRun RunProgramApart(const TempDir &dir, const std::vector<std::string> &args,
                                   const std::string &input = "",
                                   const std::string &shellPrefix = "") {
    std::string command = shellPrefix + " exec";
    for (const auto &a : args)
        command += " " + ShellQuote(a);
    command += " 2>" + ShellQuote(dir.File("err"));
    const int code = RunCommand({"/bin/sh", "-c", command}, input, dir.File("out"));
    return {code, ReadWholeFile(dir.File("out")), ReadWholeFile(dir.File("err"))};
}
