#include "LogTestSupport.h"

#include "uHVExceptions.h"
#include "uHVGeneral.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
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

TEST_F(LogThreadTest, TimestampIsTakenWhenTheLineIsWritten) {
    // Each line is stamped by the writer; stamps of lines within one second
    // share the cached prefix, the next second formats a new one.
    THVLogger logger("Stamp", false);
    logger.StartLogging();
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    const std::vector<std::pair<TDateTime, std::string>> times = {
        {EncodeDateTime(2024, 3, 5, 14, 7, 9, 0), "2024-03-05 14:07:09.000"},
        {EncodeDateTime(2024, 3, 5, 14, 7, 9, 999), "2024-03-05 14:07:09.999"},
        {EncodeDateTime(2024, 3, 5, 14, 7, 10, 5), "2024-03-05 14:07:10.005"},
        {EncodeDateTime(2024, 3, 5, 9, 8, 7, 60), "2024-03-05 09:08:07.060"},
    };
    for (const auto &[t, text] : times) {
        SetNowForTesting(t);
        logger.info(1, text, "");
        ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    }
    auto lines = ReadLogLines(LogFile("Stamp"));
    ASSERT_GE(lines.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto &line = lines[lines.size() - times.size() + i];
        EXPECT_EQ(line.substr(0, 23), MessageOf(line));
    }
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

TEST_F(LogThreadTest, FullQueueHoldsTheCallerUntilTheWriterMakesRoom) {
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
    ASSERT_TRUE(Eventually([&] { return logged.load() == Extra; }));
    // The writer cannot write, so the caller stays at the full queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(logged.load(), Extra);
    EXPECT_EQ(logger.QueueSize(), header + Extra);

    blocked.Unblock(); // the writer's next retry succeeds
    ASSERT_TRUE(Eventually([&] { return logged.load() == Lines; }));
    caller.join();
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    EXPECT_EQ(logger.DroppedLines(), 0u);
    EXPECT_EQ(logger.QueueSize(), 0);

    std::vector<std::string> queued;
    for (const auto &line : ReadLogLines(blocked.Path + "/Full_20240305.log"))
        if (MessageOf(line).rfind("queued ", 0) == 0)
            queued.push_back(MessageOf(line));
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(Lines));
    for (int i = 0; i < Lines; ++i)
        EXPECT_EQ(queued[static_cast<std::size_t>(i)], "queued " + std::to_string(i));
}

TEST_F(LogThreadTest, StuckWriterCostsTheCallerItsLineNotItsThread) {
    TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(100));
    BlockedDir blocked(FDir);
    THVLogger logger("Stuck", false);
    logger.StartLogging();
    logger.SetQueueLimit(logger.QueueSize());
    constexpr int Lines = 3;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; i < Lines; ++i)
            logger.info(1, "dropped " + std::to_string(i), "Q");
        done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(logger.DroppedLines(), static_cast<std::uint64_t>(Lines));

    blocked.Unblock();
    TLogThread::SetFullQueueStallLimit(std::chrono::minutes(10));
    logger.SetQueueLimit(100000);
    logger.info(0, "after recovery", "Q");
    ASSERT_TRUE(logger.WaitUntilWritten(Generous));
    auto lines = ReadLogLines(blocked.Path + "/Stuck_20240305.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(MessageOf(lines.back()), "after recovery");
    EXPECT_EQ(ReadWholeFile(blocked.Path + "/Stuck_20240305.log").find("dropped"),
              std::string::npos);
}

TEST_F(LogThreadTest, EndLoggingGivesUpOnAFileThatNeverOpens) {
    BlockedDir blocked(FDir);
    THVLogger logger("Never", false);
    logger.StartLogging();
    logger.info(1, "lost", "Q");
    logger.EndLogging(); // returns after the bounded drain
    EXPECT_FALSE(logger.LoggingStarted());
    EXPECT_TRUE(fs::is_regular_file(blocked.Path));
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
