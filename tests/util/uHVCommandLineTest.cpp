// The command-line check: help and versions in every spelling, the known
// switches in any case with "-" or "/", values and operands, Qt's options,
// and what is refused.
#include "uHVCommandLine.h"

#include <gtest/gtest.h>

namespace {

constexpr TSwitchDef Switches[] = {
    {"once", "", "one run"},
    {"json", "", "as JSON"},
    {"set", "", "change settings", true},
    {"registryroot", "<dir>", "registry"},
};

struct TCase {
    std::vector<std::string> Args;
    TCommandLineRequest Request;
    const char *ProblemPart; // for refusals
};

TEST(CheckCommandLine, VerdictsByTable) {
    using R = TCommandLineRequest;
    const TCase cases[] = {
        {{}, R::clrRun, ""},
        {{"-once"}, R::clrRun, ""},
        {{"/ONCE"}, R::clrRun, ""},
        {{"-Once", "-registryroot=/tmp/x"}, R::clrRun, ""},
        {{"/registryroot:/tmp/x"}, R::clrRun, ""},
        {{"-set", "merchantid=M1", "ftppassword=-"}, R::clrRun, ""},
        {{"-registryroot=/r", "-set", "a=b", "-json", "c=d"}, R::clrRun, ""},
        {{"-once", "-platform", "offscreen", "--style", "fusion", "-style=fusion"}, R::clrRun, ""},
        {{"-help"}, R::clrHelp, ""},
        {{"--help"}, R::clrHelp, ""},
        {{"-h"}, R::clrHelp, ""},
        {{"-?"}, R::clrHelp, ""},
        {{"/?"}, R::clrHelp, ""},
        {{"-chek", "--HELP"}, R::clrHelp, ""},
        {{"-version"}, R::clrVersion, ""},
        {{"--version"}, R::clrVersion, ""},
        {{"-once", "/Version"}, R::clrVersion, ""},
        {{"-chek"}, R::clrRefused, "unknown switch \"-chek\""},
        {{"--once"}, R::clrRefused, "unknown switch \"--once\""},
        {{"-once=1"}, R::clrRefused, "-once takes no value"},
        {{"-registryroot"}, R::clrRefused, "-registryroot needs a value"},
        {{"-registryroot="}, R::clrRefused, "-registryroot needs a value"},
        {{"merchantid=M1"}, R::clrRefused, "unexpected argument \"merchantid=M1\""},
        {{"-once", "stray"}, R::clrRefused, "unexpected argument \"stray\""},
        {{"-"}, R::clrRefused, "unexpected argument \"-\""},
        {{"-platform"}, R::clrRefused, "-platform needs a value"},
        {{"-Platform", "x"}, R::clrRefused, "unknown switch \"-Platform\""},
        {{"-style="}, R::clrRefused, "unknown switch \"-style=\""},
    };
    for (const TCase &c : cases) {
        std::string shown;
        for (const auto &a : c.Args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const TCommandLineVerdict v = CheckCommandLine(c.Args, Switches, QtOptions());
        EXPECT_EQ(v.Request, c.Request) << v.Problem;
        if (c.Request == R::clrRefused) {
            EXPECT_NE(v.Problem.find(c.ProblemPart), std::string::npos) << v.Problem;
        }
    }
}

TEST(CheckCommandLine, QtOptionsAreRefusedWhereNoneAreAccepted) {
    const auto v = CheckCommandLine({"-platform", "offscreen"}, Switches);
    EXPECT_EQ(v.Request, TCommandLineRequest::clrRefused);
}

TEST(UsageText, OneLinePerSwitchWithHelpAndVersion) {
    const std::string text = UsageText("Prog", "Does things.", Switches);
    std::vector<std::string> lines;
    for (std::size_t p = 0, n; p < text.size(); p = n + 1) {
        n = text.find('\n', p);
        lines.push_back(text.substr(p, n - p));
    }
    ASSERT_EQ(lines.size(), 3u + std::size(Switches) + 2u) << text;
    EXPECT_EQ(lines[0], "Usage: Prog [switch ...]");
    EXPECT_EQ(lines[1], "Does things.");
    for (std::size_t i = 0; i < std::size(Switches); ++i) {
        const std::string &line = lines[3 + i];
        EXPECT_EQ(line.find("  -" + std::string(Switches[i].Name)), 0u) << line;
        EXPECT_NE(line.find(Switches[i].Help), std::string::npos) << line;
    }
    EXPECT_NE(lines[3 + 3].find("-registryroot=<dir>"), std::string::npos);
    EXPECT_NE(lines[3 + 2].find("-set key=value ..."), std::string::npos);
    EXPECT_NE(text.find("--help"), std::string::npos);
    EXPECT_NE(text.find("--version"), std::string::npos);
    // The help texts start in one column.
    const auto column = lines[3].find("one run");
    EXPECT_EQ(lines[4].find("as JSON"), column);
}

TEST(VersionText, NamesProgramAndProductVersionsFromTheMarker) {
    EXPECT_EQ(VersionText("Prog", "Product", "/nonexistent/file"),
              "Prog unknown\nProduct unknown\n");
}

} // namespace
