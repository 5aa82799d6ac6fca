#include "FullFileSystem.h"
#include "LogTestSupport.h"

#include "uHVExceptions.h"
#include "uHVGeneral.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

class LogThreadTest : public LogDirFixture {};

// Polls `cond` until it holds or a generous limit passes.
template <class F> bool Eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + Generous;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(LogThreadTest, FirstLineAfterMidnightOpensTheNextDaysFile) {
    SetNowForTesting(EncodeDateTime(2024, 3, 5, 23, 59, 59, 987));
    THVLogger logger("Day", false);
    logger.StartLogging();
    logger.info(1, "before midnight", "D");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    SetNowForTesting(EncodeDateTime(2024, 3, 6, 0, 0, 0, 4));
    logger.info(1, "after midnight", "D");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    EXPECT_EQ(logger.OutputPath(), LogFile("Day", "20240306"));

    auto first = ReadLogLines(LogFile("Day", "20240305"));
    auto second = ReadLogLines(LogFile("Day", "20240306"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().substr(0, 26), "2024-03-05 23:59:59.987 | ");
    EXPECT_EQ(MessageOf(first.back()), "before midnight");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].substr(0, 26), "2024-03-06 00:00:00.004 | ");
    EXPECT_EQ(MessageOf(second[0]), "after midnight");
}

// An output that keeps what it is given in memory, with "<open>" and
// "<close>" marking each open and close; it cannot be opened until the
// test allows it.
class GatedOutput : public TLogOutput {
public:
    GatedOutput() : TLogOutput("Gated", false) {}
    bool WriteMsg(std::string_view msg) override {
        std::lock_guard lock(FCS);
        if (!FOpen)
            return false;
        FEvents.emplace_back(msg);
        return true;
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(FCS);
        return FEvents;
    }
    std::atomic<bool> OpenAllowed{false};
    std::atomic<int> FailedOpens{0};

protected:
    void DoOpenLog() override {
        if (!OpenAllowed) {
            ++FailedOpens;
            throw EFOpenError("the test holds the file shut");
        }
        FOpen = true;
        FEvents.emplace_back("<open>");
    }
    void DoCloseLog() override {
        if (FOpen)
            FEvents.emplace_back("<close>");
        FOpen = false;
    }

private:
    std::vector<std::string> FEvents;
};

// Queues `lines` while the output cannot open, waits until the writer has
// tried and failed, then lets it write them all in one drain.
void WriteInOneDrain(GatedOutput &out, TLogThread &writer, const std::vector<std::string> &lines,
                     const std::function<void()> &beforeTheWrite = [] {}) {
    out.OpenAllowed = false;
    const int failed = out.FailedOpens;
    for (const auto &line : lines)
        writer.Enqueue(line);
    ASSERT_TRUE(Eventually([&] { return out.FailedOpens > failed; }));
    beforeTheWrite();
    out.OpenAllowed = true;
    ASSERT_TRUE(writer.WaitUntilIdle(Generous));
}

TEST_F(LogThreadTest, TimestampIsTakenWhenTheLineIsWritten) {
    // Each line is stamped by the writer when it writes it, not when it is
    // logged: the clock moves between the two. Stamps of lines within one
    // second share the cached prefix, the next second formats a new one.
    const TDateTime loggedAt = EncodeDateTime(2024, 3, 4, 2, 3, 4, 567);
    const std::vector<std::pair<TDateTime, std::string>> times = {
        {EncodeDateTime(2024, 3, 5, 14, 7, 9, 0), "2024-03-05 14:07:09.000"},
        {EncodeDateTime(2024, 3, 5, 14, 7, 9, 999), "2024-03-05 14:07:09.999"},
        {EncodeDateTime(2024, 3, 5, 14, 7, 10, 5), "2024-03-05 14:07:10.005"},
        {EncodeDateTime(2024, 3, 5, 9, 8, 7, 60), "2024-03-05 09:08:07.060"},
    };
    GatedOutput out;
    TLogThread writer(&out);
    for (const auto &[t, text] : times) {
        SetNowForTesting(loggedAt);
        WriteInOneDrain(out, writer, {text}, [t = t] { SetNowForTesting(t); });
    }
    std::vector<std::string> lines;
    for (const auto &e : out.Events())
        if (e.front() != '<')
            lines.push_back(e);
    ASSERT_EQ(lines.size(), times.size());
    for (const auto &line : lines)
        EXPECT_EQ(line.substr(0, 26), line.substr(26) + " | ");
}

TEST_F(LogThreadTest, OneDrainReopensTheFileAfterEvery101Lines) {
    GatedOutput out;
    TLogThread writer(&out);
    writer.SetFlushLimit(100);
    std::vector<std::string> lines;
    for (int i = 0; i < 350; ++i)
        lines.push_back("line " + std::to_string(i));
    WriteInOneDrain(out, writer, lines);

    // The lines between each open and its close, in order.
    std::vector<std::size_t> runs;
    int next = 0;
    bool open = false;
    for (const auto &e : out.Events()) {
        if (e == "<open>") {
            ASSERT_FALSE(open);
            open = true;
            runs.push_back(0);
        } else if (e == "<close>") {
            ASSERT_TRUE(open);
            open = false;
        } else {
            ASSERT_TRUE(open);
            EXPECT_EQ(e.substr(26), "line " + std::to_string(next++));
            ++runs.back();
        }
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(runs, (std::vector<std::size_t>{101, 101, 101, 47}));
}

// ---------------------------------------------------------------------------
// Pruning

void Touch(const std::string &path, int daysAfter20200101) {
    WriteWholeFile(path, "x\r\n");
    TDateTime t = EncodeDateTime(2020, 1, 1, 12) + daysAfter20200101;
    struct timeval tv[2] = {{LocalDateTimeToUnix(t), 0}, {LocalDateTimeToUnix(t), 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

std::set<std::string> FileNames(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST_F(LogThreadTest, PruningKeepsTheNewestOfTheModule) {
    struct File {
        std::string name;
        int day;
    };
    struct Case {
        const char *name;
        std::vector<File> files;
        std::set<std::string> deleted;
    };
    auto numbered = [](int count, int firstDay) {
        std::vector<File> files;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Mod_%03d.log", 100 + i);
            files.push_back({name, firstDay + i});
        }
        return files;
    };
    std::vector<Case> cases;
    cases.push_back({"32 files: nothing deleted", numbered(32, 0), {}});
    cases.push_back({"33 files: the four oldest go", numbered(33, 0),
                     {"Mod_100.log", "Mod_101.log", "Mod_102.log", "Mod_103.log"}});
    cases.push_back({"40 files: 29 remain", numbered(40, 0), {}});
    for (int i = 0; i < 11; ++i)
        cases.back().deleted.insert("Mod_" + std::to_string(100 + i) + ".log");
    {
        // Age counts by the day of the last write, not by the name.
        auto files = numbered(33, 10);
        files[32].day = 0; // the newest name, written first
        cases.push_back({"date before name", files,
                         {"Mod_132.log", "Mod_100.log", "Mod_101.log", "Mod_102.log"}});
    }
    {
        // Same day: ordered by name, without regard to case.
        auto files = numbered(31, 10);
        files.push_back({"Mod_B.log", 5});
        files.push_back({"Mod_a.log", 5});
        files.push_back({"Mod_C.log", 5});
        files.push_back({"Mod_d.log", 5});
        files.push_back({"Mod_e.log", 5});
        // 36 files: seven go, the five of day 5 first, then two more.
        cases.push_back({"same day by name", files,
                         {"Mod_a.log", "Mod_B.log", "Mod_C.log", "Mod_d.log", "Mod_e.log",
                          "Mod_100.log", "Mod_101.log"}});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::set<std::string> all;
        for (const auto &f : c.files) {
            Touch(dir.File(f.name), f.day);
            all.insert(f.name);
        }
        // Other modules' files, and names that do not match, are neither
        // counted nor deleted.
        for (int i = 0; i < 40; ++i) {
            Touch(dir.File("Other_" + std::to_string(i) + ".log"), 0);
            all.insert("Other_" + std::to_string(i) + ".log");
        }
        for (const char *odd : {"Mod.log", "Mod_1.txt", "Modx_1.log"}) {
            Touch(dir.File(odd), 0);
            all.insert(odd);
        }
        PruneLogFiles(dir.Path(), "Mod", 30);
        std::set<std::string> expected;
        for (const auto &n : all)
            if (!c.deleted.count(n))
                expected.insert(n);
        EXPECT_EQ(FileNames(dir.Path()), expected);
    }
}

TEST_F(LogThreadTest, WriterPrunesOnItsFirstPass) {
    // 32 old files and today's file make 33: 29 remain, today's among them.
    SetNowForTesting(EncodeDateTime(2020, 3, 1, 10));
    for (int i = 0; i < 32; ++i)
        Touch(FDir.File("Prune_old" + std::to_string(100 + i) + ".log"), i);
    for (int i = 0; i < 33; ++i)
        Touch(FDir.File("Keep_old" + std::to_string(100 + i) + ".log"), i);
    THVLogger logger("Prune", false);
    logger.StartLogging();
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    int prune = 0, keep = 0;
    for (const auto &n : FileNames(FDir.Path())) {
        prune += n.rfind("Prune_", 0) == 0;
        keep += n.rfind("Keep_", 0) == 0;
    }
    EXPECT_EQ(prune, 29);
    EXPECT_EQ(keep, 33);
    EXPECT_TRUE(fs::exists(LogFile("Prune", "20200301")));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(fs::exists(FDir.File("Prune_old" + std::to_string(100 + i) + ".log")));
}

// ---------------------------------------------------------------------------
// Full queue and failing file

// A log directory that cannot hold files: a regular file stands where the
// directory should be, which fails the open for every user.
struct BlockedDir {
    explicit BlockedDir(const TempDir &dir) : Path(dir.File("blocked")) {
        WriteWholeFile(Path, "");
        SetLogDir(Path + "/");
    }
    void Unblock() const {
        fs::remove(Path);
        fs::create_directory(Path);
    }
    std::string Path;
};

// Once the writer has failed, a caller at the full queue is not held at
// all (not even for the stall limit, here ten minutes): its line is dropped
// and counted at once; the lines queued before are written when the file
// can be written again, followed by the count of the dropped ones.
TEST_F(LogThreadTest, AFailingWriterHoldsNoCallerAtTheFullQueue) {
    TLogThread::SetFullQueueStallLimit(std::chrono::minutes(10));
    BlockedDir blocked(FDir);
    THVLogger logger("Full", false);
    logger.StartLogging();
    ASSERT_TRUE(Eventually([&] { return logger.LastError().rfind("EFOpenError: ", 0) == 0; }))
        << logger.LastError();
    const int header = logger.QueueSize();
    ASSERT_GT(header, 0);
    constexpr int Extra = 5, Lines = 20;
    logger.SetQueueLimit(header + Extra);

    std::atomic<int> logged{0};
    std::thread caller([&] {
        for (int i = 0; i < Lines; ++i) {
            logger.info(1, "queued " + std::to_string(i), "Q");
            ++logged;
        }
    });
    const bool finished = Eventually([&] { return logged.load() == Lines; });
    if (!finished)
        TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(10)); // let it end
    caller.join();
    ASSERT_TRUE(finished) << "the caller was held at the full queue";
    EXPECT_EQ(logger.DroppedLines(), static_cast<std::uint64_t>(Lines - Extra));

    blocked.Unblock(); // the writer's next retry succeeds
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    EXPECT_EQ(logger.QueueSize(), 0);
    std::vector<std::string> queued;
    bool reported = false;
    for (const auto &line : ReadLogLines(blocked.Path + "/Full_20240305.log")) {
        if (MessageOf(line).rfind("queued ", 0) == 0)
            queued.push_back(MessageOf(line));
        reported |= line.find(std::to_string(Lines - Extra) + " log lines were dropped") !=
                    std::string::npos;
    }
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(Extra));
    for (int i = 0; i < Extra; ++i)
        EXPECT_EQ(queued[static_cast<std::size_t>(i)], "queued " + std::to_string(i));
    EXPECT_TRUE(reported);
}

// The same on a full disk, where the file opens and only the writes fail:
// lines taken into the writer's buffer there are no progress, and callers
// are not held while the writer keeps failing.
TEST_F(LogThreadTest, AFullDiskHoldsNoCaller) {
    FullFileSystem disk;
    if (!disk.Available())
        GTEST_SKIP() << "needs root, to mount a small full file system";
    TLogThread::SetFullQueueStallLimit(std::chrono::minutes(10));
    SetLogDir(disk.Path());
    THVLogger logger("Disk", false);
    logger.StartLogging();
    logger.SetQueueLimit(100);
    // More than the writer's buffer takes: 8 MiB of lines.
    const std::string text(2000, 'x');
    constexpr int Lines = 4000;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; i < Lines; ++i)
            logger.info(1, text, "Q");
        done = true;
    });
    const bool finished = Eventually([&] { return done.load(); });
    if (!finished)
        TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(10)); // let it end
    caller.join();
    ASSERT_TRUE(finished) << "the caller was held while the disk was full";
    EXPECT_GT(logger.DroppedLines(), 0u);
    EXPECT_NE(logger.LastError().find("No space left on device"), std::string::npos)
        << logger.LastError();
    logger.EndLogging();
}

// A log that cannot be written holds up one caller for the stall limit
// once; every further line at the full queue is dropped at once, until the
// writer writes again and says how many were lost.
TEST_F(LogThreadTest, AStuckWriterHoldsUpOneCallerOnceAndCountsWhatItDrops) {
    TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(200));
    BlockedDir blocked(FDir);
    THVLogger logger("Stuck", false);
    logger.StartLogging();
    ASSERT_TRUE(Eventually([&] { return logger.LastError().rfind("EFOpenError: ", 0) == 0; }))
        << logger.LastError();
    logger.SetQueueLimit(logger.QueueSize());
    // Waiting the stall limit for each line would take 200 s.
    constexpr int Lines = 1000;
    std::atomic<bool> done{false}, giveUp{false};
    std::thread caller([&] {
        for (int i = 0; i < Lines && !giveUp; ++i)
            logger.info(1, "lost " + std::to_string(i), "Q");
        done = true;
    });
    const bool finished = Eventually([&] { return done.load(); });
    giveUp = true;
    caller.join();
    ASSERT_TRUE(finished) << "the caller was held up at every line";
    EXPECT_EQ(logger.DroppedLines(), static_cast<std::uint64_t>(Lines));

    blocked.Unblock();
    logger.SetQueueLimit(100000);
    logger.info(0, "after recovery", "Q");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    std::vector<std::string> reports;
    for (const auto &line : ReadLogLines(blocked.Path + "/Stuck_20240305.log")) {
        EXPECT_EQ(MessageOf(line).rfind("lost ", 0), std::string::npos);
        if (line.find("dropped") != std::string::npos)
            reports.push_back(line.substr(26));
    }
    EXPECT_EQ(reports, std::vector<std::string>{LogLineText(
                           "1000 log lines were dropped while the log could not be written",
                           LogTagWarning, "Logging")});
}

TEST_F(LogThreadTest, EndLoggingGivesUpOnAFileThatNeverOpens) {
    BlockedDir blocked(FDir);
    THVLogger logger("Never", false);
    logger.StartLogging();
    logger.info(1, "lost", "Q");
    ASSERT_TRUE(Eventually([&] { return logger.LastError().rfind("EFOpenError: ", 0) == 0; }))
        << logger.LastError();
    // The drain is bounded to about 2 s; the bound here only shows that it
    // gives up instead of retrying for ever.
    const auto start = std::chrono::steady_clock::now();
    logger.EndLogging();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(logger.LoggingStarted());
}

// Log files are for the service account and its group only, and a link
// planted where a log file goes is never written through.
TEST_F(LogThreadTest, LogFilesAreForTheGroupAndNeverFollowALink) {
    const std::string dir = FDir.Path() + "logs/";
    SetLogDir(dir);
    const mode_t oldMask = ::umask(077);
    THVLogger logger("Own", false);
    logger.StartLogging();
    const bool written = logger.WaitUntilWritten(Generous);
    ::umask(oldMask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(::stat((dir + "Own_20240305.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    const std::string victim = FDir.File("victim");
    WriteWholeFile(victim, "untouched");
    fs::create_symlink(victim, dir + "Link_20240305.log");
    THVLogger linked("Link", false);
    linked.StartLogging();
    linked.info(0, "through the link", "Q");
    ASSERT_TRUE(Eventually([&] { return linked.LastError().rfind("EFOpenError: ", 0) == 0; }))
        << linked.LastError();
    linked.EndLogging();
    EXPECT_EQ(ReadWholeFile(victim), "untouched");
}

// ---------------------------------------------------------------------------
// Output

TEST_F(LogThreadTest, OutputAppendsToAnExistingFileAndKeepsFailedText) {
    WriteWholeFile(LogFile("Out"), "earlier\r\n");
    THandleLogOutput out("Out", false);
    EXPECT_FALSE(out.WriteMsg("closed")); // not open: refused
    out.OpenLog();
    EXPECT_TRUE(out.IsOpen());
    EXPECT_TRUE(out.WriteMsg("one"));
    out.FlushLog();
    EXPECT_TRUE(out.WriteMsg("two \xC3\xA9"));
    out.CloseLog();
    EXPECT_EQ(ReadWholeFile(LogFile("Out")), "earlier\r\none\r\ntwo \xE9\r\n");
    EXPECT_EQ(out.Filename(), LogFile("Out"));

    SetLogDir(FDir.File("missing") + "/");
    EXPECT_THROW(out.OpenLog(), EFOpenError);
    EXPECT_FALSE(out.IsOpen());
}

TEST_F(LogThreadTest, FileNameCarriesTheStartTimeWhenAsked) {
    THandleLogOutput out("Timed", true);
    out.OpenLog();
    out.CloseLog();
    EXPECT_EQ(out.Filename(), FDir.File("Timed_20240305_140709123.log"));
}

} // namespace
