/*
 * Tests THVLogger output byte for byte: the line layout, the messages of values and exceptions,
 * level filtering, the header, resolution of the log directory, the registry of live loggers,
 * command-line switches, and the unit-level procedures that forward to one process-wide logger.
 * Most cases go through LinesOf, which starts a fresh "Fmt" logger, waits until the header is
 * written, runs the case and returns only the lines that follow. Expected lines assume the
 * fixture's clock reads the time in Stamp.
 */
#include "LogTestSupport.h"

#include "uHVExceptions.h"
#include "uHVGeneral.h"

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace {

// Each line starts with these 26 bytes: a 23-character time and " | ". MessageOf and the
// substr(26) calls depend on this width.
const std::string Stamp = "2024-03-05 14:07:09.123 | ";
// An empty area is written as this full 50-character column.
const std::string Blanks50(50, ' ');

// Runs `act` on a started logger at threshold 9 and returns the lines it
// added after the header.
std::vector<std::string> LinesOf(LogDirFixture &, const std::string &file,
                                 const std::function<void(THVLogger &)> &act,
                                 bool loggingEnabled = true) {
    // A threshold of 9 lets every level used in the cases through.
    THVLogger logger("Fmt", false);
    logger.SetLogLevel(9);
    logger.SetLoggingEnabled(loggingEnabled);
    logger.StartLogging();
    EXPECT_TRUE(logger.WaitUntilWritten(Generous));
    // Counting the header lines before the case runs lets the result skip the header, whatever its
    // length is on this machine.
    const std::size_t header = ReadLogLines(file).size();
    act(logger);
    // Waiting here puts the case's lines in the file before EndLogging and before the file is read
    // again.
    EXPECT_TRUE(logger.WaitUntilWritten(Generous));
    logger.EndLogging();
    auto lines = ReadLogLines(file);
    // std::min keeps the start iterator inside the vector if the second read returns fewer lines
    // than the first.
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(header, lines.size())),
                                    lines.end());
}

class LoggerTest : public LogDirFixture {};

TEST_F(LoggerTest, LineFormatByteForByte) {
    struct Case {
        const char *name;
        std::function<void(THVLogger &)> act;
        std::vector<std::string> expected; // whole lines, as bytes in the file
    };
    // Sixty characters, so the cut to the 50-character column is visible. The ASSERT guards the
    // length of the literal.
    const std::string area60 = "Connector.Enable.With.A.Rather.Long.Area.Name.That.Goes.On..";
    ASSERT_EQ(area60.size(), 60u);
    // The predefined tags fill a nine-character column, such as " INFO    ". A custom tag such as
    // "X" is written unpadded. The area column counts characters, not bytes: the seven-byte,
    // five-character UTF-8 area gets 45 blanks, not 43. The three-byte UTF-8 euro sign becomes the
    // single byte 0x80.
    const std::vector<Case> cases = {
        {"info",
         [](THVLogger &l) { l.info(1, "Service started.", "Connector.Enable"); },
         {"2024-03-05 14:07:09.123 |  INFO    |Connector.Enable                                  | "
          "Service started."}},
        {"area of 60 characters is cut to 50",
         [&](THVLogger &l) { l.warn(2, "doubtful", area60); },
         {Stamp + " WARNING |" + area60.substr(0, 50) + "| doubtful"}},
        {"empty area and empty message",
         [](THVLogger &l) { l.log(1, "", LogTagInfo, ""); },
         {Stamp + " INFO    |" + Blanks50 + "| "}},
        {"area counts characters, text is written in Windows-1252",
         [](THVLogger &l) { l.info(1, "Preis 5 \xE2\x82\xAC", "Gr\xC3\xB6\xC3\x9F" "e"); },
         {Stamp + " INFO    |Gr\xF6\xDF" "e" + std::string(45, ' ') + "| Preis 5 \x80"}},
        {"tag is not checked, padded or cut",
         [](THVLogger &l) { l.log(1, "m", "X", "A"); },
         {"2024-03-05 14:07:09.123 | X|A" + std::string(49, ' ') + "| m"}},
        {"enter and exit, with and without a procedure id",
         [](THVLogger &l) {
             // The method name fills the area, and the message is "BEGIN".
             l.logenter(9, "GetSession");
             // With a procedure id, the message becomes "[P7] END".
             l.logexit(9, "GetSession", "P7");
         },
         {Stamp + " >> ENTER|GetSession" + std::string(40, ' ') + "| BEGIN",
          Stamp + " << EXIT |GetSession" + std::string(40, ' ') + "| [P7] END"}},
        {"error and debug",
         [](THVLogger &l) {
             // err and dbg take no level argument. dbg is written here because logging is enabled,
             // and the last case of the next test shows it hidden when logging is disabled.
             l.err("Cannot connect", "GetSession");
             l.dbg("value is 3", "VarToText");
         },
         {Stamp + " ERROR   |GetSession" + std::string(40, ' ') + "| Cannot connect",
          Stamp + " DEBUG   |VarToText" + std::string(41, ' ') + "| value is 3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overload makes a missing file no failure. Removing the file lets every
        // case start with a fresh header.
        std::filesystem::remove(LogFile("Fmt"), ec);
        EXPECT_EQ(LinesOf(*this, LogFile("Fmt"), c.act), c.expected);
    }
}

// logvalue pads the name with dots up to the width and then appends the value. For example,
// "ASbsNo" (6) plus 14 dots makes 20, then "1". A name longer than the width gets no dots.
TEST_F(LoggerTest, MessagesOfValueExceptionAndDebugForms) {
    struct Case {
        const char *name;
        std::function<void(THVLogger &)> act;
        std::vector<std::string> messages;
        // Only the last case turns logging off.
        bool loggingEnabled = true;
    };
    // The third element is empty, so its line ends right after "[2] ".
    const std::vector<std::string> three = {"a", "b c", ""};
    const std::vector<std::string> none;
    const std::vector<Case> cases = {
        {"integer value", [](THVLogger &l) { l.logvalue(9, "ASbsNo", 1, 20, LogTagInfo, "Q"); },
         {"ASbsNo..............1"}},
        {"string value, 12 dots",
         [](THVLogger &l) { l.logvalue(9, "AStoreNo", "001", 20, LogTagInfo, "Q"); },
         {"AStoreNo............001"}},
        {"name longer than the dots",
         [](THVLogger &l) { l.logvalue(9, "AVeryLongValueName", std::int64_t{-42}, 5, LogTagInfo, "Q"); },
         {"AVeryLongValueName-42"}},
        {"64-bit value",
         [](THVLogger &l) {
             // This value is 2^53 + 1, so a detour through double would change its last digit.
             l.logvalue(9, "N", std::int64_t{9007199254740993}, 3, LogTagInfo, "Q");
         },
         {"N..9007199254740993"}},
        {"double value", [](THVLogger &l) { l.logvalue(9, "Rate", 3.5, 6, LogTagInfo, "Q"); },
         {"Rate..3.500000"}},
        {"small negative double",
         [](THVLogger &l) { l.logvalue(9, "D", -0.25, 0, LogTagInfo, "Q"); }, {"D-0.250000"}},
        {"booleans",
         [](THVLogger &l) {
             // Booleans are written "True" and "False". With width 4, "Off" gets one dot.
             l.logvalue(9, "On", true, 4, LogTagInfo, "Q");
             l.logvalue(9, "Off", false, 4, LogTagInfo, "Q");
         },
         {"On..True", "Off.False"}},
        {"absent list", [](THVLogger &l) { l.logvalue(9, "L", static_cast<const std::vector<std::string> *>(nullptr), 3, LogTagInfo, "Q"); },
         {"L..NIL"}},
        {"empty list", [&](THVLogger &l) { l.logvalue(9, "L", &none, 3, LogTagInfo, "Q"); },
         {"L..[empty]"}},
        {"list of three",
         [&](THVLogger &l) { l.logvalue(9, "Locations", &three, 4, LogTagInfo, "Q"); },
         {"    [0] a", "    [1] b c", "    [2] "}},
        {"exception with method",
         [](THVLogger &l) { l.exc(EConvertError("'x' is not a valid integer"), "LoadConfig"); },
         {"EConvertError in LoadConfig: 'x' is not a valid integer"}},
        {"exception without method writes only the class name",
         [](THVLogger &l) { l.exc(EFOpenError("Cannot open"), ""); }, {"EFOpenError"}},
        {"exception with procedure id",
         [](THVLogger &l) { l.exc(EInOutError("disk full"), "ScanInventory", "P1"); },
         {"[P1] EInOutError in ScanInventory: disk full"}},
        {"debug while logging is disabled", [](THVLogger &l) { l.dbg("hidden", "M"); }, {}, false},
    };
    // The same fresh-file reset as the format test, but only the message part of each line is
    // compared.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(LogFile("Fmt"), ec);
        std::vector<std::string> messages;
        for (const auto &line : LinesOf(*this, LogFile("Fmt"), c.act, c.loggingEnabled))
            messages.push_back(MessageOf(line));
        EXPECT_EQ(messages, c.messages);
    }
}

// An exception line is written even at threshold 0. It has the ERROR tag, an empty area, and the
// method name inside the message.
TEST_F(LoggerTest, ExceptionLinesHaveLevelZeroErrorTagAndEmptyArea) {
    auto lines = LinesOf(*this, LogFile("Fmt"), [](THVLogger &l) {
        // The threshold changes after StartLogging, so the header was written at threshold 9.
        l.SetLogLevel(0);
        l.exc(EConvertError("bad"), "LoadConfig");
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Stamp + " ERROR   |" + Blanks50 + "| EConvertError in LoadConfig: bad");
}

// A line of level L is written when L is at or below the threshold. At -1 nothing is written, not
// even the header.
TEST_F(LoggerTest, FilterThresholds) {
    const std::vector<int> levels = {0, 1, 2, 5, 9};
    const std::map<int, std::set<int>> written = {
        {-1, {}}, {0, {0}}, {1, {0, 1}}, {5, {0, 1, 2, 5}}, {9, {0, 1, 2, 5, 9}}};
    for (const auto &[threshold, expected] : written) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        std::error_code ec;
        std::filesystem::remove(LogFile("Filter"), ec);
        {
            THVLogger logger("Filter", false);
            logger.SetLogLevel(threshold);
            logger.StartLogging();
            for (int level : levels)
                logger.info(level, "level " + std::to_string(level), "F");
            logger.logenter(9, "F");
            logger.WaitUntilWritten(Generous);
        }
        std::set<int> got;
        bool enter = false;
        for (const auto &line : ReadLogLines(LogFile("Filter"))) {
            std::string m = MessageOf(line);
            if (m.rfind("level ", 0) == 0)
                got.insert(std::stoi(m.substr(6)));
            // logenter at level 9 shows as "BEGIN" only when the threshold is 9.
            enter = enter || m == "BEGIN";
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(enter, threshold >= 9);
        // The header is written at every threshold of 0 or more.
        bool header = std::filesystem::exists(LogFile("Filter")) &&
                      ReadWholeFile(LogFile("Filter")).find("START OF LOG") != std::string::npos;
        EXPECT_EQ(header, threshold >= 0);
    }
}

TEST_F(LoggerTest, HeaderOnceWithSystemBlockAndOsLineLast) {
    for (bool machine : {false, true}) {
        SCOPED_TRACE(machine ? "with machine block" : "without machine block");
        std::error_code ec;
        std::filesystem::remove(LogFile("Head"), ec);
        SetLogMachineInfo(machine);
        {
            THVLogger logger("Head", false);
            logger.SetLogLevel(0);
            logger.StartLogging();
            logger.StartLogging(); // no second header
            // Level 1 is above threshold 0, so every line in the file belongs to the header.
            logger.info(1, "dropped at threshold 0", "");
            ASSERT_TRUE(logger.WaitUntilWritten(Generous));
        }
        std::vector<std::string> m;
        for (const auto &line : ReadLogLines(LogFile("Head"))) {
            // From position 23, " | " (3) plus " INFO    " (9) plus "|" (1) plus 50 blanks makes
            // 63. Every header line carries the INFO tag and an empty area.
            EXPECT_EQ(line.substr(23, 63), " |  INFO    |" + Blanks50);
            m.push_back(MessageOf(line));
        }
        // The minimum is 7 top lines, 4 system lines, a blank line and the OS line, 13 in all.
        ASSERT_GE(m.size(), 13u);
        const std::vector<std::string> top = {"",  std::string(86, '='), "START OF LOG",
                                              std::string(86, '='), "", "LogLevel = 0", ""};
        EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 7), top);
        const std::vector<std::string> labels = {"Language : ", "Locale   : ", "Computer : ",
                                                 "Domain   : "};
        for (std::size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(m[7 + i].substr(0, labels[i].size()), labels[i]);
        EXPECT_EQ(m[m.size() - 2], "");
        EXPECT_EQ(m.back(), OSDescription());
        EXPECT_EQ(std::count(m.begin(), m.end(), "START OF LOG"), 1);
        // The machine block comes straight after the four system lines, so it starts at m[7 + 4].
        bool hasMachine = std::find(m.begin(), m.end(), "MAC addresses:") != m.end() &&
                          m[11].rfind("CPU      : ", 0) == 0;
        EXPECT_EQ(hasMachine, machine);
    }
}

TEST_F(LoggerTest, RelativeLogDirBecomesProgramDirectoryAndTraceFileNamesIt) {
    // Saved so the process-wide program directory can be put back for later tests.
    const std::string oldExeDir = ExeDir();
    TempDir exe;
    SetExeDir(exe.Path());
    // A relative log directory is resolved against the program directory.
    SetLogDir("logs/");
    std::filesystem::create_directory(FDir.File("trace"));
    SetTraceLogDir(FDir.File("trace"));
    {
        THVLogger logger("Rel", false);
        logger.StartLogging();
        ASSERT_TRUE(logger.WaitUntilWritten(Generous));
        EXPECT_EQ(logger.OutputPath(), exe.Path() + "logs/Rel_20240305.log");
    }
    SetExeDir(oldExeDir);
    // LogDir still returns the resolved path after the program directory is restored, so the path
    // was stored resolved, not worked out on each call.
    EXPECT_EQ(LogDir(), exe.Path() + "logs/");
    EXPECT_FALSE(ReadLogLines(exe.Path() + "logs/Rel_20240305.log").empty());
    // The trace file holds one CR LF line with the resolved directory in quotes.
    EXPECT_EQ(ReadWholeFile(FDir.File("trace/duvevirizader.log")),
              "LogDir = \"" + exe.Path() + "logs/\"\r\n");
}

// Failing to write the trace record must not stop the logger from writing lines.
TEST_F(LoggerTest, MissingTraceDirectoryDoesNotStopLogging) {
    SetTraceLogDir(FDir.File("no/such/dir"));
    THVLogger logger("Trace", false);
    logger.StartLogging();
    logger.info(1, "still logging", "T");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    EXPECT_EQ(MessageOf(ReadLogLines(LogFile("Trace")).back()), "still logging");
}

TEST_F(LoggerTest, LoggerListFollowsLifetime) {
    const int before = LoggerList().Count();
    // Allocated on the heap so it outlives the inner block and can be checked after B's
    // destructor.
    auto *a = new THVLogger("A", false);
    {
        THVLogger b("B", true);
        EXPECT_EQ(LoggerList().Count(), before + 2);
        EXPECT_TRUE(LoggerList().Contains(&b));
        // A true second argument sets the start time at construction, while false leaves it at
        // 0.0.
        EXPECT_NE(b.StartTime(), 0.0);
        EXPECT_EQ(a->StartTime(), 0.0);
    }
    // B's destructor removed it from the list, and A stays.
    EXPECT_EQ(LoggerList().Count(), before + 1);
    a->StartLogging();
    EXPECT_TRUE(a->LoggingStarted());
    a->EndLogging();
    EXPECT_FALSE(a->LoggingStarted());
    EXPECT_FALSE(LoggerList().Contains(a));
    // After EndLogging the logger reports no output path.
    EXPECT_EQ(a->OutputPath(), "");
    delete a;
    EXPECT_EQ(LoggerList().Count(), before);
}

TEST_F(LoggerTest, LinesAfterEndLoggingAreDroppedAndRestartWritesAgain) {
    THVLogger logger("Restart", false);
    logger.SetLogLevel(9);
    logger.StartLogging();
    logger.info(1, "first", "");
    logger.EndLogging();
    // This line falls between EndLogging and the restart and must not reach the file.
    logger.info(1, "while ended", "");
    logger.StartLogging();
    logger.info(1, "second", "");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    std::vector<std::string> body;
    for (const auto &line : ReadLogLines(LogFile("Restart"))) {
        std::string m = MessageOf(line);
        if (m == "first" || m == "second" || m == "while ended" || m == "START OF LOG")
            body.push_back(m);
    }
    // The restart appends a second header to the same file instead of starting a new one.
    EXPECT_EQ(body, (std::vector<std::string>{"START OF LOG", "first", "START OF LOG", "second"}));
}

// ---------------------------------------------------------------------------
// Switches

TEST(LoggingSwitches, ReadFromCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int level;
        bool enabled;
        bool machine;
        std::string trace;
    };
    // A switch needs a leading '-' or '/'. Its name ignores case, ':' or '=' separates the value,
    // and the value is trimmed. An empty or non-numeric level leaves the default. Level 0 alone
    // turns logging off, but together with -logmachine it stays on. -logmachine accepts "Yes",
    // "1", "True" and "Y", while "yes" leaves it off.
    const std::vector<Case> cases = {
        {{}, 1, true, false, ""},
        {{"-loglevel:0"}, 0, false, false, ""},
        {{"/LOGLEVEL=7"}, 7, true, false, ""},
        {{"-loglevel: 5 "}, 5, true, false, ""},
        {{"-loglevel:abc"}, 1, true, false, ""},
        {{"-loglevel:"}, 1, true, false, ""},
        {{"loglevel:3"}, 1, true, false, ""},
        {{"-logmachine:Yes"}, 1, true, true, ""},
        {{"-logmachine:yes"}, 1, true, false, ""},
        {{"-logmachine:1"}, 1, true, true, ""},
        {{"-logmachine:True"}, 1, true, true, ""},
        {{"-logmachine:0"}, 1, true, false, ""},
        {{"-loglevel:0", "-logmachine:Y"}, 0, true, true, ""},
        {{"-tracelogdir= /tmp/trace "}, 1, true, false, "/tmp/trace"},
    };
    // The process arguments are saved and restored, so other tests see the arguments they started
    // with.
    const auto saved = ProgramArguments();
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        // The switches are process-wide state, so each case starts from the same defaults.
        ApplyLogLevel(1);
        ApplyLoggingEnabled(true);
        SetLogMachineInfo(false);
        SetTraceLogDir("");
        SetProgramArguments(c.args);
        ReadLoggingSwitches();
        EXPECT_EQ(DefaultLogLevel(), c.level);
        EXPECT_EQ(DefaultLoggingEnabled(), c.enabled);
        EXPECT_EQ(LogMachineInfo(), c.machine);
        EXPECT_EQ(TraceLogDir(), c.trace);
    }
    SetProgramArguments(saved);
    ApplyLogLevel(1);
    ApplyLoggingEnabled(true);
    SetLogMachineInfo(false);
    SetTraceLogDir("");
}

// ---------------------------------------------------------------------------
// Unit-level procedures

class ProceduresTest : public LogDirFixture {};

// Calls each unit-level procedure once, at level 0 where one is taken, with `tag` in every
// message. The trailing ApplyLoggingEnabled shows it is harmless both with and without a logger.
void CallEveryProcedure(const std::string &tag) {
    const std::vector<std::string> list = {"x"};
    LogMessage(0, tag, LogTagInfo, "P");
    LogEnter(0, "P", tag);
    LogExit(0, "P", tag);
    LogValue(0, tag, "v", 5, LogTagInfo, "P");
    LogDebug(tag, "P");
    LogException(EConvertError(tag), "P");
    LogInfo(0, tag, "P");
    LogError(tag, "P");
    ApplyLoggingEnabled(true);
}

TEST_F(ProceduresTest, NoOpBeforeInitAndAfterDone) {
    DoneLogging();
    // Clears any logger left by another test, so this one starts with none.
    ASSERT_EQ(GlobalLogger(), nullptr);
    CallEveryProcedure("before");
    EXPECT_EQ(CurrentLogLevel(), -1);
    // Without a logger only the default changes. InitLogging later takes it up, as the check of 9
    // shows.
    ApplyLogLevel(9); // only the default changes
    EXPECT_EQ(CurrentLogLevel(), -1);
    EXPECT_EQ(DefaultLogLevel(), 9);
    // No procedure created a file while no logger existed.
    EXPECT_TRUE(std::filesystem::is_empty(FDir.Path()));

    InitLogging("Proc", false);
    // A second InitLogging keeps the first logger, so there is no second header and no "Other"
    // file.
    InitLogging("Other", false); // same logger, no second header
    EXPECT_EQ(CurrentLogLevel(), 9);
    LogInfo(1, "inside", "P");
    DoneLogging();
    EXPECT_EQ(GlobalLogger(), nullptr);
    const std::string after = ReadWholeFile(LogFile("Proc"));
    EXPECT_NE(after.find("| inside\r\n"), std::string::npos);
    EXPECT_EQ(after.find("START OF LOG"), after.rfind("START OF LOG"));
    EXPECT_FALSE(std::filesystem::exists(LogFile("Other")));

    // After DoneLogging the procedures do nothing again, and a second DoneLogging is accepted. The
    // file stays byte-identical and the only one in the directory.
    CallEveryProcedure("after");
    DoneLogging();
    EXPECT_EQ(CurrentLogLevel(), -1);
    EXPECT_EQ(ReadWholeFile(LogFile("Proc")), after);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ProceduresTest, ForwardToTheProcessLogger) {
    ApplyLogLevel(9);
    InitLogging("Fwd", false);
    CallEveryProcedure("fwd");
    DoneLogging();
    std::vector<std::string> body;
    for (const auto &line : ReadLogLines(LogFile("Fwd")))
        if (MessageOf(line).find("fwd") != std::string::npos)
            body.push_back(line.substr(26, 10) + MessageOf(line));
    // LogEnter and LogExit take the tag as the procedure id. LogValue pads "fwd" with dots to
    // width 5, and LogException writes "class in method: message".
    const std::vector<std::string> expected = {
        " INFO    |fwd",        " >> ENTER|[fwd] BEGIN",  " << EXIT |[fwd] END",
        " INFO    |fwd..v",     " DEBUG   |fwd",          " ERROR   |EConvertError in P: fwd",
        " INFO    |fwd",        " ERROR   |fwd"};
    EXPECT_EQ(body, expected);
}

TEST_F(ProceduresTest, DoneLoggingWritesWhatIsQueued) {
    ApplyLogLevel(9);
    InitLogging("Drain", false);
    for (int i = 0; i < 1000; ++i)
        LogMessage(9, "line " + std::to_string(i), LogTagInfo, "D");
    // DoneLogging writes everything still queued before it returns.
    DoneLogging();
    int next = 0;
    // next reaches 1000 only if every line is present in order.
    for (const auto &line : ReadLogLines(LogFile("Drain")))
        if (MessageOf(line) == "line " + std::to_string(next))
            ++next;
    EXPECT_EQ(next, 1000);
}

TEST_F(ProceduresTest, ConcurrentCallersLoseAndInterleaveNothing) {
    constexpr int Threads = 4;
    constexpr int PerThread = 5000;
    ApplyLogLevel(9);
    // Sixty-four is far below 20,000 lines, so callers meet a full queue. With a working writer
    // they wait instead of dropping, which the zero DroppedLines count below confirms.
    SetDefaultQueueLimit(64); // callers also meet the full queue
    InitLogging("Conc", false);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i)
                LogMessage(9, "t" + std::to_string(t) + " n" + std::to_string(i) + " end",
                           LogTagInfo, "Thread" + std::to_string(t));
        });
    for (auto &th : threads)
        th.join();
    ASSERT_TRUE(GlobalLogger()->WaitUntilWritten(Generous));
    EXPECT_EQ(GlobalLogger()->DroppedLines(), 0u);
    DoneLogging();

    // "Thread" plus one digit is 7 characters, and 43 blanks fill the 50-character area. The regex
    // also rejects a line that mixes two threads' text.
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \|  INFO    \|Thread(\d) {43}\| t(\d) n(\d+) end)");
    std::vector<int> next(Threads, 0);
    int body = 0;
    for (const auto &line : ReadLogLines(LogFile("Conc"))) {
        if (line.find("|Thread") == std::string::npos)
            continue;
        ++body;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        // The area's thread number must match the message's, so no line carries parts of two
        // calls.
        int t = std::stoi(m[1]);
        ASSERT_EQ(t, std::stoi(m[2])) << line;
        // Lines of one thread keep their order, though the threads' lines interleave with each
        // other.
        ASSERT_EQ(std::stoi(m[3]), next[t]) << line; // each thread's lines in order, none lost
        ++next[t];
    }
    EXPECT_EQ(body, Threads * PerThread);
    EXPECT_EQ(next, std::vector<int>(Threads, PerThread));
}

// Outside text in a message or an area reaches the log with its control
// characters escaped; a CR LF pair of a message stays a line break.
TEST(LogLineText, ShowsControlCharactersEscaped) {
    // ESC and BEL become "\x1b" and "\x07" in the message and the area. The CR LF pair is kept as
    // it is, and the lone LF becomes "\x0a".
    const std::string line =
        LogLineText("reply \x1b]0;x\x07 and\r\nnext\nforged", LogTagError, "Area\x1b[2J");
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_NE(line.find("| reply \\x1b]0;x\\x07 and\r\nnext\\x0aforged"), std::string::npos)
        << line;
    EXPECT_NE(line.find("|Area\\x1b[2J"), std::string::npos) << line;
}

} // namespace
