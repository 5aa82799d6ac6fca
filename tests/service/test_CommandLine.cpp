// Both programs as commands: help and versions in every spelling, an
// unknown switch refused with the usage text before anything starts, and
// the configurator still taking Qt's own options.
#include "ProgramRun.h"
#include "uVarnelServiceSwitches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// Runs `args` without a display; standard output and error apart.
TProgramRun RunProgram(const TempDir &dir, const std::vector<std::string> &args) {
    return RunProgramApart(dir, args, "", "unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM;");
}

// The names in the folder, sorted.
std::vector<std::string> FolderEntries(const TempDir &dir) {
    std::vector<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(dir.Path()))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct TProgram {
    const char *Path;
    const char *Name;
    std::vector<std::string> Switches; // some that its usage must list
};

const TProgram Programs[] = {
    {VARNEL_SERVICE_PROGRAM, "VarnelRPro9Service",
     {"-console", "-once", "-check", "-status", "-settings", "-json", "-set key=value ...",
      "-stores", "-trusthost", "-debug", "-INSTALL", "-UNINSTALL", "-SILENT",
      "-registryroot=<dir>", "-settle=<seconds>", "-supportendpoint=<host>:<port>",
      "-loglevel=<0..9>", "-logmachine=<Y|N>", "-tracelogdir=<dir>"}},
    {VARNEL_CONFIGURATOR_PROGRAM, "VarnelRPro9Configurator",
     {"-registryroot=<dir>", "-screenshots=<dir>", "-loglevel=<0..9>"}},
};

// A copy of the program in a folder of its own, so that anything it would
// start (logs, settings) would show there.
std::string CopyInto(const TempDir &dir, const TProgram &program) {
    const std::string copy = dir.Path() + program.Name;
    std::filesystem::copy_file(program.Path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy;
}

TEST(CommandLine, HelpInEverySpellingPrintsTheUsageAndExitsZero) {
    for (const TProgram &program : Programs) {
        TempDir dir;
        const std::string copy = CopyInto(dir, program);
        for (const char *help : {"-help", "--help", "-h", "-?", "/?", "-HELP", "/help"}) {
            SCOPED_TRACE(std::string(program.Name) + " " + help);
            const TProgramRun run = RunProgram(dir, {copy, help});
            EXPECT_EQ(run.Code, 0) << run.Err;
            EXPECT_EQ(run.Out.rfind("Usage: " + std::string(program.Name) + " [switch ...]\n", 0),
                      0u)
                << run.Out;
            for (const std::string &s : program.Switches)
                EXPECT_NE(run.Out.find("\n  " + s + " "), std::string::npos) << s;
            EXPECT_EQ(run.Err, "");
        }
        EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{program.Name, "err", "out"}));
    }
}

TEST(CommandLine, VersionPrintsProgramAndProductVersions) {
    for (const TProgram &program : Programs) {
        TempDir dir;
        const std::string copy = CopyInto(dir, program);
        for (const char *version : {"-version", "--version", "/VERSION"}) {
            SCOPED_TRACE(std::string(program.Name) + " " + version);
            const TProgramRun run = RunProgram(dir, {copy, version});
            EXPECT_EQ(run.Code, 0) << run.Err;
            EXPECT_EQ(run.Out, std::string(program.Name) + " " VARNEL_PROJECT_VERSION "\n" +
                                   std::string(VarnelProductName) + " " VARNEL_PROJECT_VERSION
                                                                    "\n");
        }
    }
}

TEST(CommandLine, UnknownSwitchIsRefusedWithTheUsageBeforeAnythingStarts) {
    for (const TProgram &program : Programs) {
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"-chek"}, {"--check"}, {"-once=yes"}, {"stray"}, {"-registryroot"}}) {
            TempDir dir;
            const std::string copy = CopyInto(dir, program);
            SCOPED_TRACE(std::string(program.Name) + " " + args.front());
            std::vector<std::string> command{copy};
            command.insert(command.end(), args.begin(), args.end());
            const TProgramRun run = RunProgram(dir, command);
            EXPECT_EQ(run.Code, 2);
            EXPECT_EQ(run.Out, "");
            EXPECT_EQ(run.Err.rfind(std::string(program.Name) + ": ", 0), 0u) << run.Err;
            EXPECT_NE(run.Err.find("\nUsage: " + std::string(program.Name)), std::string::npos)
                << run.Err;
            // Nothing started: no log folder, no settings, nothing else.
            EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{program.Name, "err", "out"}));
        }
    }
}

TEST(CommandLine, ConfiguratorStillTakesQtOptions) {
    TempDir dir;
    const std::string copy = CopyInto(dir, Programs[1]);
    const std::string pictures = dir.Path() + "pictures";
    const TProgramRun run = RunProgram(dir, {copy, "-platform", "offscreen", "-style", "fusion",
                               "-registryroot=" + dir.Path() + "registry",
                               "-screenshots=" + pictures});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_TRUE(std::filesystem::exists(pictures + "/configurator-settings.png")) << run.Err;
}

} // namespace
