// The status report: the next run as the schedule computes it, the report
// over histories in every state, and the program's "status" switch.
#include "ServiceTestSupport.h"
#include "SystemAccount.h"

#include "uHVRegistry.h"
#include "uHVServiceHost.h"
#include "uVarnelStatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <sstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

class Status : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The registry root is redirected into the test's folder. TearDown resets it after the
        // base teardown so later tests do not see this folder.
        SetRegistryRoot(Dir.Path() + "registry");
    }
    void TearDown() override {
        ServiceFixture::TearDown();
        SetRegistryRoot("");
    }
};

std::string TimeText(TDateTime value) {
    // Second precision is what the report's lines show, so expected texts are built in the same
    // format.
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

// All fields of a run record are filled. End is 90 s after Start, and BatchBytes is processed × 25
// in 64-bit arithmetic, so 1000 processed gives the 25000 seen in report rows. The archive name
// carries the start time; At(16, 6, 0) gives Batch/Archive/Varnel/AcmeStore1-20261216-060000.csv.
TRunRecord Record(TDateTime start, int processed, bool delivered, int retry = 0) {
    TRunRecord r;
    r.Start = start;
    r.End = IncDateTime(start, 90 * OneSecond);
    r.Locations = {{1, 2, processed, 4, 9}};
    r.BatchBytes = processed * 25LL;
    r.Delivered = delivered;
    r.Reason = delivered ? "" : "the batch was not delivered: Connection failed";
    r.RemoteName = "AcmeStore1.csv";
    r.Transport = "ftpes";
    r.Retry = retry;
    r.Archive = "Batch/Archive/Varnel/AcmeStore1-" + FormatDateTime("yyyymmdd-hhnnss", start) +
                ".csv";
    return r;
}

// The retry `n` that delivered `run`'s batch at `start`.
TRunRecord RetryOf(const TRunRecord &run, TDateTime start, int n) {
    // The copy keeps the locations, remote name and archive of the batch it retries. Only the
    // start, the end (2 s later), the delivered flag, the empty reason and the retry number
    // change.
    TRunRecord r = run;
    r.Start = start;
    r.End = IncDateTime(start, 2 * OneSecond);
    r.Delivered = true;
    r.Reason.clear();
    r.Retry = n;
    return r;
}

// A Push Last at `start`: no locations, the batch folder's batch.
TRunRecord PushLast(TDateTime start, bool delivered) {
    // A Push Last is built on Record with 0 processed and then stripped of locations. That is why
    // its report row shows 0 for the counts and the bytes.
    TRunRecord r = Record(start, 0, delivered);
    r.Kind = TRunKind::rkPushLast;
    r.Locations.clear();
    r.Archive = "Batch/AcmeStore1.csv";
    if (!delivered)
        r.Reason = "the batch was not delivered: 553 refused";
    return r;
}

TDateTime At(int day, int hour, int minute, int second = 0) {
    // At(16, …) is therefore a Wednesday, index 3 in the schedule arrays where index 0 is Sunday,
    // and At(19, …) is a Saturday.
    return EncodeDateTime(2026, 12, day, hour, minute, second); // the 13th is a Sunday
}

// The report's next run is the schedule's own: for each case the logic
// object computes its next run from the same settings at the same time.
TEST_F(Status, NextRunIsTheSchedulesNextRun) {
    SaveConfig();
    // The logic object must exist before the loop, since each case reads its FNextRun after
    // SetTimerInterval.
    CreateLogic();
    // Starting from AllNoTime, the lambda fills each day's slots in the order the pairs are given;
    // used counts the slots taken per day. A day takes at most six times, the inner array's size.
    const auto times = [](std::initializer_list<std::pair<int, TDateTime>> schedule) {
        auto all = TConnectorSettings::AllNoTime();
        std::array<int, 7> used{};
        for (const auto &[day, time] : schedule)
            all[day][used[day]++] = time;
        return all;
    };
    // A TDateTime day is 1.0, so h is one hour and 9 * h is 9:00.
    const double h = 1.0 / 24;
    struct Case {
        const char *name;
        TDateTime now;
        int scheduling;
        std::array<std::array<TDateTime, 6>, 7> schedule;
    };
    const Case cases[] = {
        {"later today", At(16, 10, 0), ScanSchedulingTimes, times({{3, 9 * h}, {3, 14 * h}})},
        {"a later day", At(16, 10, 0), ScanSchedulingTimes, times({{5, 8 * h}})},
        {"only earlier today: next week", At(16, 10, 0), ScanSchedulingTimes, times({{3, 9 * h}})},
        {"slots in the order set", At(16, 8, 0), ScanSchedulingTimes,
         times({{3, 14 * h}, {3, 9 * h}})},
        {"now exactly on a slot", At(16, 9, 0), ScanSchedulingTimes,
         times({{3, 9 * h}, {3, 9 * h + OneSecond}})},
        {"Saturday to Sunday", At(19, 23, 0), ScanSchedulingTimes, times({{0, 6 * h}})},
        {"midnight slots", At(16, 10, 0), ScanSchedulingTimes, times({{4, 0}, {5, 0}, {6, 1 * h}})},
        {"no times", At(16, 10, 0), ScanSchedulingTimes, times({})},
        {"interval", At(16, 10, 0), ScanSchedulingIntervals, times({})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetNowForTesting(c.now);
        ConnectorSettings.ScanScheduling = c.scheduling;
        ConnectorSettings.ScheduleTimes = c.schedule;
        ConnectorSettings.ScanInterval = 45 * 60000;
        ConnectorSettings.DBConnectDelay = 0;
        // FNextRun is read back after this call, so the call must follow the settings assignments
        // above it.
        Logic->SetTimerInterval();
        // The service counts an interval from the end of the run just made.
        TRunRecord last = Record(c.now, 10, true);
        // With End at now, the interval case counts 45 minutes from the current time.
        last.End = c.now;
        const TNextRun next = NextScheduledRun(ConnectorSettings, Now(), {last});
        ASSERT_TRUE(next.Time);
        // Both times are compared as text to the millisecond, so floating-point noise below a
        // millisecond cannot fail the test, while any real difference does.
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *next.Time),
                  FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Logic->FNextRun));
        EXPECT_FALSE(next.Note.empty());
    }
}

TEST_F(Status, NextRunCasesTheScheduleAloneDoesNotShow) {
    TConnectorSettings s;
    s.ScanScheduling = ScanSchedulingTimes;
    // The only slot, Wednesday 23:30, lies inside the 23:00–06:00 sleep window, so the next run
    // moves to the window's end, Thursday 06:00.
    s.ScheduleTimes[3][0] = 23.5 / 24; // Wednesday 11:30 PM
    s.SleepBegin = 23.0 / 24;
    s.SleepEnd = 6.0 / 24;
    TNextRun next = NextScheduledRun(s, At(16, 10, 0), {});
    ASSERT_TRUE(next.Time);
    EXPECT_EQ(TimeText(*next.Time), "2026-12-17 06:00:00");
    EXPECT_NE(next.Note.find("sleep window"), std::string::npos) << next.Note;

    // With RunImmediate, the next run is now itself, even with the sleep window still set.
    s.RunImmediate = true;
    next = NextScheduledRun(s, At(16, 10, 0), {});
    ASSERT_TRUE(next.Time);
    EXPECT_EQ(TimeText(*next.Time), "2026-12-16 10:00:00");

    // The settings are reset, so neither the sleep window nor RunImmediate affects the interval
    // cases below.
    s = TConnectorSettings{};
    s.ScanScheduling = ScanSchedulingIntervals;
    s.ScanInterval = 30 * 60000;
    next = NextScheduledRun(s, At(16, 10, 0), {});
    EXPECT_FALSE(next.Time);
    EXPECT_NE(next.Note.find("no run recorded yet"), std::string::npos) << next.Note;
    // A delivering retry is not a run, nor is a Push Last: the interval
    // counts from the run.
    next = NextScheduledRun(s, At(16, 10, 0),
                            {Record(At(16, 9, 0), 5, false), Record(At(16, 9, 20), 5, true, 2),
                             PushLast(At(16, 9, 40), true)});
    ASSERT_TRUE(next.Time);
    EXPECT_EQ(TimeText(*next.Time), "2026-12-16 09:31:30");
    // A Push Last alone counts as no run, so the result is the same as with an empty history.
    next = NextScheduledRun(s, At(16, 10, 0), {PushLast(At(16, 9, 40), true)});
    EXPECT_FALSE(next.Time);
}

// One report per history state: what it says and its exit code.
TEST_F(Status, ReportAndExitCodeFollowTheHistory) {
    struct Case {
        const char *name;
        std::string file;
        int code;
        std::vector<std::string> texts;
    };
    // Each record becomes one JSON line ending in a newline. A case appends unterminated text to
    // produce a torn last line.
    const auto lines = [](std::initializer_list<TRunRecord> runs) {
        std::string text;
        for (const TRunRecord &r : runs)
            text += RunRecordToJson(r) + "\n";
        return text;
    };
    const Case cases[] = {
        {"no history", "", StatusNoHistory, {"0 readable runs", "Last run:     none recorded"}},
        {"garbage only",
         "garbage\n{\"start\":",
         StatusNoHistory,
         {"0 readable runs, 2 problems", "line 1: not JSON", "line 2: torn"}},
        {"last delivered",
         lines({Record(At(15, 6, 0), 900, false), Record(At(16, 6, 0), 1000, true)}),
         StatusLastRunDelivered,
         {"Last run:     2026-12-16 06:00:00, delivered: yes",
          "2026-12-16 06:00:00  2026-12-16 06:01:30       1000        4        9         25000  "
          "ftpes      AcmeStore1.csv        yes"}},
        {"last not delivered",
         lines({Record(At(15, 6, 0), 900, true), Record(At(16, 6, 0), 1000, false)}),
         StatusLastRunNotDelivered,
         {"delivered: no: the batch was not delivered: Connection failed"}},
        {"delivered by a retry",
         lines({Record(At(16, 6, 0), 1000, false),
                RetryOf(Record(At(16, 6, 0), 1000, false), At(16, 6, 3), 2)}) +
             "torn",
         StatusLastRunDelivered,
         {"2 readable runs, 1 problem", "line 3: torn",
          "Last run:     2026-12-16 06:00:00, delivered: yes (retry 2)"}},
        {"a retry of an older batch does not deliver the last run",
         lines({Record(At(16, 5, 0), 1000, false), Record(At(16, 6, 0), 1000, false),
                RetryOf(Record(At(16, 5, 0), 1000, false), At(16, 6, 3), 1)}),
         StatusLastRunNotDelivered,
         {"Last run:     2026-12-16 06:00:00, delivered: no: "}},
        {"Push Last is shown apart and is no run",
         lines({Record(At(16, 6, 0), 1000, false), PushLast(At(16, 7, 0), true)}),
         StatusLastRunNotDelivered,
         {"Last run:     2026-12-16 06:00:00, delivered: no: ",
          "Last Push Last: 2026-12-16 07:00:00, delivered: yes",
          "2026-12-16 07:00:00  2026-12-16 07:01:30          0        0        0             0  "
          "ftpes      AcmeStore1.csv        Push Last: yes"}},
        {"only a Push Last",
         lines({PushLast(At(16, 7, 0), false)}),
         StatusNoHistory,
         {"Last run:     none recorded",
          "Last Push Last: 2026-12-16 07:00:00, delivered: no: the batch was not "
          "delivered: 553 refused"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no history file. An empty file string means no file is written at
        // all, not an empty one.
        std::filesystem::remove(RunHistoryPath());
        if (!c.file.empty())
            WriteWholeFile(RunHistoryPath(), c.file);
        std::ostringstream out;
        EXPECT_EQ(WriteStatusReport(out, false), c.code);
        const std::string text = out.str();
        // The registry under the test's folder holds no service entry, so every report states that
        // the service is not installed.
        EXPECT_NE(text.find("Service:      not installed\n"), std::string::npos) << text;
        for (const std::string &expected : c.texts)
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// A server's reply kept as a run's reason may hold terminal escapes (here:
// set the window title, clear the screen, the one-character CSI): the report
// shows them escaped, as text and as JSON, and the JSON still reads back to
// the same text.
TEST_F(Status, OutsideTextIsShownWithItsControlCharactersEscaped) {
    // The literal is split after "\xc2\x9b" because hex escapes are greedy: "\x9b31" would read as
    // one escape. The bytes C2 9B are the UTF-8 form of the one-character CSI.
    const std::string reply = "550 \x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m\x7f";
    TRunRecord r = Record(At(16, 6, 0), 1000, false);
    r.Reason = reply;
    r.RemoteName = "M\x1b[1m.csv";
    AppendRunRecord(r);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        std::ostringstream out;
        WriteStatusReport(out, json);
        const std::string text = out.str();
        // No raw control byte may appear in either form, including the two-byte UTF-8 CSI.
        for (const char *raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b"})
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
        if (!json) {
            // In text, the two-byte CSI is shown as the single escape \x9b for its code point, not
            // as two escaped bytes.
            EXPECT_NE(text.find("550 \\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\x7f"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("M\\x1b[1m.csv"), std::string::npos) << text;
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        // The parsed reason must equal the original bytes, so the JSON escaping loses nothing.
        EXPECT_EQ(document.object()["lastRun"].toObject()["reason"].toString().toStdString(),
                  reply);
    }
}

TEST_F(Status, JsonReportHoldsTheNewestTenRuns) {
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    ConnectorSettings.ScanInterval = 60 * 60000;
    SaveConfig();
    // Twelve runs fall on the 2nd to the 13th at 06:00, processing 100 to 1200. Only the last, on
    // the 13th, fails, which sets the exit code.
    for (int i = 1; i <= 12; ++i)
        AppendRunRecord(Record(At(1 + i, 6, 0), 100 * i, i != 12));
    std::ostringstream out;
    EXPECT_EQ(WriteStatusReport(out, true), StatusLastRunNotDelivered);
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(out.str()), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << out.str();
    const QJsonObject o = document.object();
    EXPECT_EQ(o["exitCode"].toInt(), StatusLastRunNotDelivered);
    EXPECT_EQ(o["service"].toObject()["state"].toString(), "not installed");
    // The history counts all twelve records, while the runs array is capped.
    EXPECT_EQ(o["history"].toObject()["runs"].toInt(), 12);
    EXPECT_TRUE(o["history"].toObject()["problems"].toArray().isEmpty());
    const QJsonArray runs = o["runs"].toArray();
    ASSERT_EQ(runs.size(), 10);
    // Runs are listed newest first. runs[0] is the 13th (1200) and runs[9] is the 4th (300), so
    // the two oldest are dropped.
    EXPECT_EQ(runs[0].toObject()["processed"].toInt(), 1200);
    EXPECT_EQ(runs[9].toObject()["processed"].toInt(), 300);
    EXPECT_FALSE(o["lastRun"].toObject()["delivered"].toBool());
    TDateTime next = 0;
    ASSERT_TRUE(RunTimeFromText(o["nextRun"].toObject()["time"].toString().toStdString(), next));
    // The last run ended on the 13th at 06:01:30; adding the 60-minute interval gives 07:01:30.
    EXPECT_EQ(TimeText(next), "2026-12-13 07:01:30");
}

// Runs `command` through the shell; its exit code and standard output.
int RunCapturing(const std::string &command, std::string &output) {
    // popen runs the command through the shell and reads its standard output to the end. Output is
    // appended, so callers clear it between runs. An abnormal end or a failed popen yields -1.
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's switch reports on the folder recorded at installation,
// not on the folder it was started from, and writes nothing.
TEST_F(Status, ProgramSwitchReportsOnTheInstalledFolder) {
    const std::string program = Dir.Path() + "VarnelRPro9Service";
    std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string command =
        program + " -status -json -registryroot=" + Dir.Path() + "registry 2>&1";
    std::string output;
    // Without a recorded ServiceDirectory, the program reports on a folder that has no history.
    EXPECT_EQ(RunCapturing(command, output), StatusNoHistory) << output;

    const std::string installed = Dir.Path() + "installed/";
    std::filesystem::create_directory(installed);
    {
        // The registry object lives in its own scope, so it is gone before the program is started.
        TRegistry reg(KEY_ALL_ACCESS);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(
            std::string("SOFTWARE\\HolvardSoftware\\Varnel\\") + VarnelServiceName, true));
        reg.WriteString("ServiceDirectory", installed);
    }
    WriteWholeFile(installed + "runhistory.jsonl",
                   RunRecordToJson(Record(At(16, 6, 0), 10, true)) + "\n");
    // The folder's entries are counted here and again after the run; an unchanged count shows the
    // status switch added no file to the installed folder.
    const auto before = std::distance(std::filesystem::directory_iterator(installed),
                                      std::filesystem::directory_iterator());
    output.clear();
    EXPECT_EQ(RunCapturing(command, output), StatusLastRunDelivered) << output;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    // The history path reported is the installed folder's, not Dir, the folder the program was
    // started from.
    EXPECT_EQ(o["history"].toObject()["path"].toString().toStdString(),
              installed + "runhistory.jsonl")
        << output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed),
                            std::filesystem::directory_iterator()),
              before);
}

// An account that cannot read the service's state is told why and what to
// do, not that the service is not installed; a member of the folder's
// group gets the report.
TEST_F(Status, AnAccountThatMayNotReadTheStateIsToldToJoinTheGroup) {
    if (!SystemAccount::CanCreate())
        GTEST_SKIP() << "needs root: the test runs the program as another account";
    SystemAccount account;
    const group *users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    // 0711 lets the other account pass through Dir without listing it.
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0711), 0);
    const std::string registry = Dir.Path() + "registry";
    std::filesystem::create_directories(registry);
    // The registry folder belongs to root and the group users with mode 0770, so an account
    // outside that group cannot read it.
    ASSERT_EQ(::chown(registry.c_str(), 0, users->gr_gid), 0);
    ASSERT_EQ(::chmod(registry.c_str(), 0770), 0);
    const std::string output = Dir.Path() + "output.txt";
    const auto status = [&](const std::vector<std::string> &extra) {
        // runuser starts the build's program, not a copy, as the new account; the output goes to a
        // file that each call overwrites.
        std::vector<std::string> command{"/usr/sbin/runuser", "-u", account.Name(), "--",
                                         VARNEL_SERVICE_PROGRAM, "-status",
                                         "-registryroot=" + registry};
        command.insert(command.end(), extra.begin(), extra.end());
        return RunCommand(command, "", output);
    };

    EXPECT_EQ(status({}), StatusNoAccess);
    std::string text = ReadWholeFile(output);
    EXPECT_NE(text.find(registry + " cannot be read: not a member of the group varnel; ask an "
                                   "administrator to add you"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("not installed"), std::string::npos) << text;
    EXPECT_EQ(status({"-json"}), StatusNoAccess);
    text = ReadWholeFile(output);
    // Only the span from the first '{' to the last '}' is parsed, so any other text in the output
    // file is ignored.
    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray::fromStdString(
            text.substr(text.find('{'), text.rfind('}') + 1 - text.find('{'))))
            .object();
    EXPECT_NE(o["error"].toString().toStdString().find("not a member of the group varnel"),
              std::string::npos)
        << text;
    EXPECT_EQ(o["exitCode"].toInt(), StatusNoAccess);

    // Adding the account to users makes the registry folder readable on the next runuser call. The
    // report then states "not installed" with StatusNoHistory instead of the access error.
    ASSERT_EQ(RunCommand({"/usr/sbin/usermod", "-aG", "users", account.Name()}), 0);
    EXPECT_EQ(status({}), StatusNoHistory);
    text = ReadWholeFile(output);
    EXPECT_NE(text.find("Service:      not installed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not a member"), std::string::npos) << text;
}

} // namespace
