#include "uHVGeneral.h"

#include "TzGuard.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <climits>
#include <filesystem>

namespace {

class ClockGuard {
public:
    ~ClockGuard() { SetNowForTesting(std::nullopt); }
};

TEST(JoinPath, JoinsWithOneSeparatorAtEachJoint) {
    const struct {
        std::vector<std::string> Parts;
        const char *Expected;
    } cases[] = {
        {{"/opt/varnel/", "/Batch", "M1.csv"}, "/opt/varnel/Batch/M1.csv"},
        {{"/opt/varnel", "Batch", "Archive", "Varnel"}, "/opt/varnel/Batch/Archive/Varnel"},
        {{"", "name"}, "/name"},
        {{"", "/name"}, "/name"},
        {{"dir/", "file"}, "dir/file"},
        {{"dir", "//file"}, "dir//file"}, // only one leading separator is dropped
        {{"dir", "sub/inner/"}, "dir/sub/inner/"},
        {{"dir", ""}, "dir/"},
        {{"alone"}, "alone"},
        {{"/"}, "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(JoinPath(c.Parts), c.Expected);
    }
    EXPECT_EQ(JoinPath({"/opt/varnel/", "/Batch", "M1.csv"}), "/opt/varnel/Batch/M1.csv");
    EXPECT_EQ(JoinPath({"", "name"}), "/name");
}

TEST(JoinPath, TrailingSeparator) {
    EXPECT_EQ(WithTrailingBackslash(""), "");
    EXPECT_EQ(WithTrailingBackslash("a"), "a/");
    EXPECT_EQ(WithTrailingBackslash("a/"), "a/");
    EXPECT_EQ(WithTrailingBackslash("/"), "/");
}

TEST(ExeDir, IsTheProgramsDirectoryAndCanBeReplaced) {
    const std::string expected =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
    const std::string original = ExeDir();
    EXPECT_EQ(original, expected);
    SetExeDir("/srv/varnel");
    EXPECT_EQ(ExeDir(), "/srv/varnel/");
    SetExeDir("/srv/other/");
    EXPECT_EQ(ExeDir(), "/srv/other/");
    SetExeDir(original);
    EXPECT_EQ(ExeDir(), original);
}

TEST(LPad, CutsOrFillsOnTheLeft) {
    const struct {
        const char *Text;
        int Length;
        char Fill;
        const char *Expected;
    } cases[] = {
        {"7", 3, '0', "007"},
        {"1234", 3, '0', "123"},
        {"", 3, '0', "000"},
        {"", 0, '0', ""},
        {"abc", 0, ' ', ""},
        {"abc", 3, ' ', "abc"},
        {"abc", 5, '*', "**abc"},
        // Characters, not bytes.
        {"\u00E9", 3, ' ', "  \u00E9"},
        {"\u00E4\u00F6\u00FC", 2, ' ', "\u00E4\u00F6"},
        {"\u20AC1", 2, '0', "\u20AC1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.Text << "\" " << c.Length);
        EXPECT_EQ(LPad(c.Text, c.Length, c.Fill), c.Expected);
    }
    EXPECT_EQ(LPad("x", 65535, ' ').size(), 65535u);
}

TEST(LPad, RejectsNegativeAndTooLongLengths) {
    try {
        LPad("abc", -1, '0');
        FAIL() << "no exception";
    } catch (const ELPadException &e) {
        EXPECT_STREQ(e.what(),
                     "Exception in LPad: Invalid negative length passed in call to LPAD()");
    }
    try {
        LPad("abc", 65536, '0');
        FAIL() << "no exception";
    } catch (const ELPadException &e) {
        EXPECT_STREQ(e.what(), "Exception in LPad: Range check error");
    }
    EXPECT_THROW(LPad("", INT_MIN, ' '), ELPadException);
}

class SwitchTest : public testing::Test {
protected:
    void TearDown() override { ResetProgramArguments(); }
};

TEST_F(SwitchTest, CmdLineSwitchValueFindsTheFirstWellFormedMatch) {
    const struct {
        std::vector<std::string> Args;
        const char *Expected;
    } cases[] = {
        {{"-LOGLEVEL:5"}, "5"},
        {{"/loglevel=5"}, "5"},
        {{"loglevel=5"}, ""},   // no switch character
        {{"-loglevel:"}, ""},   // nothing after the separator
        {{"-loglevel="}, ""},
        {{"/loglevel=7", "-loglevel=3"}, "7"},
        {{"console", "-tracelogdir=/tmp", "-loglevel=3"}, "3"},
        {{"-loglevel=a:b"}, "a:b"}, // the first separator wins
        {{"-loglevel:=9"}, "=9"},
        {{"-log:level=4"}, ""},
        {{"-loglevelx=5"}, ""},
        {{":loglevel=5"}, ""},
        {{"-=5"}, ""},
        {{"-loglevel", "=5"}, ""},
        {{""}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args.empty() ? std::string("(none)") : c.Args.front());
        SetProgramArguments(c.Args);
        EXPECT_EQ(CmdLineSwitchValue("loglevel", "-/", true), c.Expected);
    }
}

TEST_F(SwitchTest, CmdLineSwitchValueHonoursCaseAndSwitchCharacters) {
    SetProgramArguments({"-LOGLEVEL=5", "-loglevel=6"});
    EXPECT_EQ(CmdLineSwitchValue("loglevel", "-/", false), "6");
    EXPECT_EQ(CmdLineSwitchValue("LogLevel", "-/", true), "5");
    SetProgramArguments({"xloglevel=5"});
    EXPECT_EQ(CmdLineSwitchValue("loglevel", "", true), "5");
    EXPECT_EQ(CmdLineSwitchValue("loglevel", "-/", true), "");
    SetProgramArguments({"-\u00C4RGER=1"});
    EXPECT_EQ(CmdLineSwitchValue("\u00E4rger"), "1");
}

TEST_F(SwitchTest, FindCmdLineSwitchMatchesWholeSwitches) {
    const struct {
        std::vector<std::string> Args;
        bool Console;
    } cases[] = {
        {{"-Console"}, true}, {{"/CONSOLE"}, true},  {{"console"}, false},
        {{"-consolex"}, false}, {{"-debug", "/console"}, true}, {{}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args.empty() ? std::string("(none)") : c.Args.front());
        SetProgramArguments(c.Args);
        EXPECT_EQ(FindCmdLineSwitch("console"), c.Console);
    }
}

TEST_F(SwitchTest, ArgumentsComeFromTheProcessUntilSet) {
    ResetProgramArguments();
    const std::vector<std::string> &argvs = testing::internal::GetArgvs();
    ASSERT_FALSE(argvs.empty());
    EXPECT_EQ(ProgramArguments(), std::vector<std::string>(argvs.begin() + 1, argvs.end()));
    SetProgramArguments({"-a=1"});
    EXPECT_EQ(ProgramArguments(), std::vector<std::string>{"-a=1"});
}

TEST(OSDescription, FormatsTheLine) {
    const struct {
        const char *Name;
        int Major, Minor, Build;
        const char *Extra;
        const char *Expected;
    } cases[] = {
        {"Windows 10", 10, 0, 19045, "", "Windows 10 10.0 (Build 19045)"},
        {"Windows 7", 6, 2, 9200, "", "Windows 7 6.2 (Build 9200)"},
        {"Windows XP", 5, 1, 2600, "Service Pack 3", "Windows XP 5.1 (Build 2600: Service Pack 3)"},
        {"Linux", 6, 1, 0, "Debian GNU/Linux 12 (bookworm)",
         "Linux 6.1 (Build 0: Debian GNU/Linux 12 (bookworm))"},
        {"Windows?", 11, 0, 22000, "x", "Windows? 11.0"},
        {"", 3, 4, 5, "", " 3.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(FormatOSDescription(c.Name, c.Major, c.Minor, c.Build, c.Extra), c.Expected);
    }
}

TEST(OSDescription, DescribesThisKernel) {
    utsname info{};
    ASSERT_EQ(uname(&info), 0);
    const std::string release = info.release;
    const std::string majorMinor = release.substr(0, release.find('.', release.find('.') + 1));
    const std::string line = OSDescription();
    EXPECT_EQ(line.rfind(std::string(info.sysname) + " " + majorMinor + " (Build ", 0), 0u)
        << line;
    EXPECT_EQ(line.back(), ')') << line;
}

TEST(TextToBool, ReadsTheUsualSpellings) {
    const struct {
        const char *Text;
        bool Expected;
    } cases[] = {
        {" yes ", true}, {"no", false}, {"-1", true},   {"0", false},     {"", false},
        {"   ", false},  {"true", true}, {"T", true},    {"1", true},      {"y", true},
        {"False", false}, {"-2", false}, {"10", true},   {"\tYES\r\n", true}, {"off", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TextToBool(c.Text), c.Expected);
    }
    EXPECT_EQ(BoolToText(true), "True");
    EXPECT_EQ(BoolToText(false), "False");
}

TEST(UtcBias, FollowsTheZoneAndSeasonOfNow) {
    ClockGuard clock;
    const struct {
        const char *Zone;
        double Now;
        int Bias;
    } cases[] = {
        {"UTC0", EncodeDateTime(2024, 1, 15, 12), 0},
        {CentralEurope, EncodeDateTime(2024, 1, 15, 12), -60},
        {CentralEurope, EncodeDateTime(2024, 7, 15, 12), -120},
        {"EST5EDT,M3.2.0,M11.1.0", EncodeDateTime(2024, 1, 15, 12), 300},
        {"EST5EDT,M3.2.0,M11.1.0", EncodeDateTime(2024, 7, 15, 12), 240},
        {"IST-5:30", EncodeDateTime(2024, 1, 15, 12), -330},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Zone << " " << c.Now);
        TzGuard tz(c.Zone);
        SetNowForTesting(c.Now);
        EXPECT_EQ(CurrentUtcBias(), c.Bias);
        const double local = EncodeDateTime(2024, 3, 3, 12);
        EXPECT_NEAR(LocalToUtc(local), local + c.Bias * OneMinute, OneMillisecond / 10);
        EXPECT_NEAR(UtcToLocal(local), local - c.Bias * OneMinute, OneMillisecond / 10);
    }
}

TEST(UtcTimestamp, WritesUtcWithTheBiasOfNow) {
    ClockGuard clock;
    TzGuard tz(CentralEurope);
    const double winterValue = EncodeDateTime(2024, 1, 15, 12, 34, 56, 789);
    SetNowForTesting(EncodeDateTime(2024, 2, 1));
    EXPECT_EQ(UtcTimestampText(winterValue), "2024-01-15 11:34:56.789");
    // In summer the summer bias applies to every value, whatever its season.
    SetNowForTesting(EncodeDateTime(2024, 7, 1));
    EXPECT_EQ(UtcTimestampText(winterValue), "2024-01-15 10:34:56.789");
    EXPECT_EQ(UtcTimestampText(EncodeDateTime(2024, 1, 1, 1, 0)), "2023-12-31 23:00:00.000");
}

TEST(UtcTimestamp, ParseGivesBackTheWrittenValueToTheMillisecond) {
    ClockGuard clock;
    TzGuard tz(CentralEurope);
    SetNowForTesting(EncodeDateTime(2024, 5, 1));
    const double values[] = {
        EncodeDateTime(2024, 1, 15, 12, 34, 56, 789), EncodeDateTime(2024, 3, 31, 1, 59, 59, 999),
        EncodeDateTime(2024, 1, 1, 1, 30, 0, 1),      EncodeDateTime(1999, 12, 31, 23, 59, 59, 0),
        EncodeDateTime(2100, 2, 28, 0, 0, 0, 500),
    };
    for (const double v : values) {
        const std::string text = UtcTimestampText(v);
        SCOPED_TRACE(text);
        const double back = ParseUtcTimestamp(text);
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", back),
                  FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v));
        EXPECT_NEAR(back, v, OneMillisecond / 10);
    }
}

TEST(UtcTimestamp, ParseAcceptsShortFormsAndRejectsOthers) {
    ClockGuard clock;
    TzGuard tz("UTC0");
    SetNowForTesting(EncodeDateTime(2024, 5, 1));
    const struct {
        const char *Text;
        double Expected;
    } cases[] = {
        {"2024-01-15 10:20:30.456", EncodeDateTime(2024, 1, 15, 10, 20, 30, 456)},
        {"  2024-01-15 10:20:30.456  ", EncodeDateTime(2024, 1, 15, 10, 20, 30, 456)},
        {"2024-01-15", EncodeDateTime(2024, 1, 15)},
        {"2024-1-5 7:05", EncodeDateTime(2024, 1, 5, 7, 5)},
        {"2024-01-15 10:20:30", EncodeDateTime(2024, 1, 15, 10, 20, 30)},
        {"2024-01-15 10:20:30.5", EncodeDateTime(2024, 1, 15, 10, 20, 30, 500)},
        {"24-01-15 10:20", EncodeDateTime(2024, 1, 15, 10, 20)},
        {"", 0},
        {"garbage", 0},
        {"2024-13-01 00:00:00.000", 0},
        {"2024-02-30 00:00:00.000", 0},
        {"2024-01-15 25:00:00.000", 0},
        {"2024-01-15 10:60:00.000", 0},
        {"2024-01-15T10:00:00.000", 0},
        {"2024-01-15 10:00:00.000 junk", 0},
        {"2024-01-15 10:00:00.", 0},
        {"2024/01/15 10:00:00.000", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_NEAR(ParseUtcTimestamp(c.Text), c.Expected, OneMillisecond / 10);
    }
}

TEST(TimeOfDay, IsTheFractionalPart) {
    EXPECT_DOUBLE_EQ(TimeOfDay(45351.75), 0.75);
    EXPECT_DOUBLE_EQ(TimeOfDay(45351.0), 0.0);
    EXPECT_DOUBLE_EQ(TimeOfDay(0.25), 0.25);
}

TEST(TextHelpers, TrimCaseAndCompare) {
    EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(Trim("\x01x\x1f"), "x");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim("\u00E9 "), "\u00E9");
    EXPECT_EQ(UpperCase("abc\u00E9z"), "ABC\u00E9Z");
    EXPECT_EQ(LowerCase("ABC\u00C9Z"), "abc\u00C9z");
    EXPECT_TRUE(SameText("LogLevel", "LOGLEVEL"));
    EXPECT_TRUE(SameText("\u00C4rger", "\u00E4RGER"));
    EXPECT_FALSE(SameText("loglevel", "loglevels"));
    EXPECT_TRUE(SameText("", ""));
}

TEST(TextHelpers, TryStrToInt) {
    const struct {
        const char *Text;
        std::optional<int> Expected;
    } cases[] = {
        {"42", 42},
        {" 42 ", 42},
        {"+7", 7},
        {"-0", 0},
        {"-2147483648", INT_MIN},
        {"2147483647", INT_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TryStrToInt(c.Text), c.Expected);
    }
}

} // namespace
