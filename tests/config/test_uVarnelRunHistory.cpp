/*
 * Tests the run history: each run is appended as one JSON object per line to a file beside the
 * program. It is read back oldest first, with damaged lines skipped and named in a problem text.
 * The file is cut to the newest MaxRunHistoryRecords records and to MaxRunHistoryBytes, and FIFOs,
 * devices and links planted in the data folder are refused. The fixture fixes the time zone and
 * points the exe folder at a fresh temp dir, so RunHistoryPath resolves inside it and each test
 * starts with no history. The last two tests check rules computed over an in-memory history: the
 * sudden-drop median, and the last run, what delivered it, and the failures in a row.
 */
#include "uVarnelRunHistory.h"

#include "FullFileSystem.h"
#include "PlantedFifo.h"
#include "TempDir.h"
#include "uHVGeneral.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Central European time with its summer time, written out so that the test
// does not depend on the machine's time-zone database.
constexpr const char *BerlinTZ = "CET-1CEST,M3.5.0,M10.5.0/3";

class RunHistory : public ::testing::Test {
protected:
    // TZ must be set before tzset so local-time conversions use the fixed rule; SetExeDir is what
    // makes RunHistoryPath land in Dir, as the first test checks.
    void SetUp() override {
        setenv("TZ", BerlinTZ, 1);
        tzset();
        SetExeDir(Dir.Path());
    }
    // Unsetting TZ and calling tzset again gives whatever runs afterwards the machine's own zone
    // back.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    TempDir Dir;
};

// The second location processes nothing, so a record read back reports `processed` from
// Processed(), which tests use to tell records apart. Milliseconds 125 and 999 check that
// fractions survive, 5e9 bytes needs more than 32 bits, and a failed run's reason holds quotes and
// non-ASCII UTF-8 bytes to exercise escaping.
TRunRecord Sample(int processed, bool delivered = true) {
    TRunRecord r;
    r.Start = EncodeDateTime(2026, 7, 1, 6, 0, 0, 125);
    r.End = EncodeDateTime(2026, 7, 1, 6, 2, 30, 999);
    r.Locations = {{1, 1, processed, 3, 7}, {12, 340, 0, 0, 0}};
    r.BatchBytes = 5'000'000'000LL;
    r.Delivered = delivered;
    r.Reason = delivered ? "" : "Connection failed: \"refused\", caf\xc3\xa9";
    r.RemoteName = "M1001.csv";
    r.Transport = "ftpes";
    return r;
}

// Times are compared through their text to the millisecond, which is the precision the file keeps.
void ExpectSame(const TRunRecord &a, const TRunRecord &b) {
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", a.Start),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", b.Start));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", a.End),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", b.End));
    // ASSERT stops here on a length mismatch so the loop never indexes past the shorter list.
    ASSERT_EQ(a.Locations.size(), b.Locations.size());
    for (std::size_t i = 0; i < a.Locations.size(); ++i) {
        EXPECT_EQ(a.Locations[i].SbsNo, b.Locations[i].SbsNo);
        EXPECT_EQ(a.Locations[i].StoreNo, b.Locations[i].StoreNo);
        EXPECT_EQ(a.Locations[i].Processed, b.Locations[i].Processed);
        EXPECT_EQ(a.Locations[i].Skipped, b.Locations[i].Skipped);
        EXPECT_EQ(a.Locations[i].Zero, b.Locations[i].Zero);
    }
    EXPECT_EQ(a.BatchBytes, b.BatchBytes);
    EXPECT_EQ(a.Delivered, b.Delivered);
    EXPECT_EQ(a.Reason, b.Reason);
    EXPECT_EQ(a.RemoteName, b.RemoteName);
    EXPECT_EQ(a.Transport, b.Transport);
    EXPECT_EQ(a.Retry, b.Retry);
    EXPECT_EQ(a.Skipped, b.Skipped);
    EXPECT_EQ(a.Archive, b.Archive);
    EXPECT_EQ(a.Kind, b.Kind);
    EXPECT_EQ(a.Failed, b.Failed);
}

TEST_F(RunHistory, RecordsComeBackAsWrittenOldestFirst) {
    EXPECT_EQ(RunHistoryPath(), Dir.Path() + "runhistory.jsonl");
    const TRunRecord first = Sample(1500, true);
    TRunRecord second = Sample(20, false);
    second.Retry = 3;
    second.Archive = "/srv/varnel/Batch/Archive/Varnel/M1-20260701-060000.csv";
    TRunRecord third = Sample(0, false);
    third.Skipped = true;
    AppendRunRecord(first);
    AppendRunRecord(second);
    AppendRunRecord(third);
    std::string problems;
    // Passing a string asks ReadRunHistory to describe bad lines; an empty result means every line
    // parsed.
    const std::vector<TRunRecord> read = ReadRunHistory(&problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(read.size(), 3u);
    ExpectSame(read[0], first);
    ExpectSame(read[1], second);
    ExpectSame(read[2], third);
    EXPECT_EQ(read[0].Processed(), 1500);
    // One object per line, times as ISO text with the summer-time offset;
    // the flags of a skipped run and a retry only where they are set.
    const std::string text = ReadWholeFile(RunHistoryPath());
    // Three records give exactly three newlines: each line ends with one and nothing else is
    // written.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // find equal to rfind means the flag is written at most once; with the next check, exactly
    // once, for `third` alone.
    EXPECT_EQ(text.find("\"skippedForLock\":true"), text.rfind("\"skippedForLock\":true")) << text;
    EXPECT_NE(text.find("\"skippedForLock\":true"), std::string::npos) << text;
    // 06:00 on 1 July falls in summer time under BerlinTZ, so the offset written is +02:00.
    EXPECT_NE(text.find("\"start\":\"2026-07-01T06:00:00.125+02:00\""), std::string::npos) << text;
}

TEST_F(RunHistory, TimesKeepTheirInstantAcrossOffsets) {
    TDateTime winter = 0;
    // Z marks UTC; 05:30Z in January is 06:30 local at +01:00, as the next two checks show.
    ASSERT_TRUE(RunTimeFromText("2026-01-15T05:30:00.250Z", winter));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", winter), "2026-01-15 06:30:00.250");
    EXPECT_EQ(RunTimeText(winter), "2026-01-15T06:30:00.250+01:00");
    TDateTime local = 0;
    // A time without an offset is taken as local time, so 12:00 stays 12:00.
    ASSERT_TRUE(RunTimeFromText("2026-07-01T12:00:00", local));
    EXPECT_EQ(FormatDateTime("hh:nn", local), "12:00");
    // Empty text, a non-date, month 13 and hour 25 are each rejected.
    for (const char *bad : {"", "yesterday", "2026-13-01T00:00:00", "2026-07-01T25:00:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(RunTimeFromText(bad, local));
    }
}

TEST_F(RunHistory, MissingOrEmptyFileHasNoRecordsAndNoProblem) {
    std::string problems;
    EXPECT_TRUE(ReadRunHistory(&problems).empty());
    EXPECT_EQ(problems, "");
    // A file that exists but is empty reads the same as a missing one: no records, no problem.
    WriteWholeFile(RunHistoryPath(), "");
    EXPECT_TRUE(ReadRunHistory(&problems).empty());
    EXPECT_EQ(problems, "");
}

TEST_F(RunHistory, DamagedLinesAreSkippedAndNamed) {
    const std::string good = RunRecordToJson(Sample(300));
    std::string torn = RunRecordToJson(Sample(400));
    torn.resize(torn.size() / 2);
    WriteWholeFile(RunHistoryPath(),
                   good + "\n" +                                                  // 1
                       "\x01\xff garbage\n" +                                     // 2
                       "[1,2,3]\n" +                                              // 3
                       "{\"end\":\"2026-07-01T06:00:00\",\"delivered\":true}\n" + // 4
                       "\n" +          // 5: blank, ignored
                       good + "\r\n" + // 6
                       torn);          // 7
    std::string problems;
    const std::vector<TRunRecord> read = ReadRunHistory(&problems);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].Processed(), 300);
    for (const char *line : {"line 2: not JSON", "line 3: not a JSON object",
                             "line 4: no valid \"start\" time", "line 7: torn"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(problems.find(line), std::string::npos) << problems;
    }
    // A blank line is skipped silently and a trailing CR is accepted, so neither is named.
    EXPECT_EQ(problems.find("line 5"), std::string::npos);
    EXPECT_EQ(problems.find("line 6"), std::string::npos);

    // A record appended after a torn line stays readable.
    AppendRunRecord(Sample(500));
    problems.clear();
    const std::vector<TRunRecord> after = ReadRunHistory(&problems);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back().Processed(), 500);
    EXPECT_NE(problems.find("line 7: not JSON"), std::string::npos) << problems;
}

TEST_F(RunHistory, FieldsOfTheWrongKindRejectTheLine) {
    TRunRecord r;
    std::string error;
    const std::string times = R"("start":"2026-07-01T06:00:00","end":"2026-07-01T06:01:00")";
    // start, end and delivered are enough for a record; the other fields may be missing.
    EXPECT_TRUE(RunRecordFromJson("{" + times + R"(,"delivered":false})", r, error)) << error;
    // Each tail breaks one field's type or range: a string bool, negative or fractional bytes, a
    // numeric reason or flag, wrong container kinds, a location missing its counts, an unknown or
    // non-string kind, and a count of 1e12 too large for an int.
    for (
        const std::string &rest :
        {std::string(R"(,"delivered":"yes")"), std::string(R"(,"delivered":true,"batchBytes":-4)"),
         std::string(R"(,"delivered":true,"batchBytes":1.5)"),
         std::string(R"(,"delivered":true,"reason":7)"),
         std::string(R"(,"delivered":false,"skippedForLock":"yes")"),
         std::string(R"(,"delivered":true,"archive":[])"),
         std::string(R"(,"delivered":true,"locations":{})"),
         std::string(R"(,"delivered":true,"locations":[{"sbs":1,"store":1}])"),
         std::string(R"(,"delivered":false,"failed":1)"),
         std::string(R"(,"delivered":true,"kind":"push")"),
         std::string(R"(,"delivered":true,"kind":true)"),
         std::string(
             R"(,"delivered":true,"locations":[{"sbs":1,"store":1,"processed":1e12,"skipped":0,"zero":0}])")}) {
        SCOPED_TRACE(rest);
        EXPECT_FALSE(RunRecordFromJson("{" + times + rest + "}", r, error));
        // Every rejection also fills `error`, so callers can always name the reason.
        EXPECT_FALSE(error.empty());
    }
}

// A Push Last and a failed run keep what they are through the file; a line
// of an older file (no "kind", no "failed") is a run.
TEST_F(RunHistory, KindsAndFailuresRoundTripAndOldLinesAreRuns) {
    TRunRecord push = Sample(0);
    push.Kind = TRunKind::rkPushLast;
    // A Push Last carries no location counts, so its list is emptied to match.
    push.Locations.clear();
    TRunRecord failed = Sample(10, false);
    failed.Failed = true;
    AppendRunRecord(push);
    AppendRunRecord(failed);
    // Written by hand in the older form, without "kind" or "failed", to check their defaults.
    std::ofstream(RunHistoryPath(), std::ios::app)
        << R"({"start":"2026-07-01T06:00:00.000+02:00","end":"2026-07-01T06:01:00.000+02:00",)"
        << R"("locations":[],"batchBytes":12,"delivered":true,"reason":"","remoteName":"M.csv",)"
        << R"("transport":"ftp"})" << "\n";
    std::string problems;
    const std::vector<TRunRecord> read = ReadRunHistory(&problems);
    // Missing "kind" and "failed" are not problems; they default to a run that did not fail.
    EXPECT_EQ(problems, "");
    ASSERT_EQ(read.size(), 3u);
    ExpectSame(read[0], push);
    ExpectSame(read[1], failed);
    EXPECT_EQ(read[2].Kind, TRunKind::rkRun);
    EXPECT_FALSE(read[2].Failed);
    EXPECT_TRUE(read[2].IsRun());
    EXPECT_FALSE(read[0].IsRun());
}

// A full disk takes part of a line: the append is cut back to the old size,
// so the history stays whole and a later append is read without a problem.
TEST_F(RunHistory, APartialWriteIsCutBack) {
    FullFileSystem disk(64);
    // Without the small mount the test cannot make the disk full, so it is skipped rather than
    // failed.
    if (!disk.Available())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    disk.Empty();
    // Moves the history onto the small mount.
    SetExeDir(disk.Path());
    ASSERT_TRUE(AppendRunRecord(Sample(1)));
    // Fill the file's page but for 40 bytes, then the disk: the next
    // record's first 40 bytes fit, the rest does not.
    const std::uint64_t size = std::filesystem::file_size(RunHistoryPath());
    TRunRecord pad = Sample(2);
    const std::size_t padLine = RunRecordToJson(pad).size() + 1;
    // The pad's reason is filled with 'x', which JSON writes unescaped, so each one adds one byte.
    // The file then ends at size + padLine + n = 4096 - 40; e.g. with size 400 and padLine 400, n
    // is 3256.
    pad.Reason.assign(4096 - 40 - size - padLine, 'x');
    ASSERT_TRUE(AppendRunRecord(pad));
    const std::uint64_t before = std::filesystem::file_size(RunHistoryPath());
    ASSERT_EQ(before, 4096u - 40);
    // With the disk full, the file can only grow inside its allocated 4096-byte page, so only 40
    // bytes of the next line can land.
    disk.Fill();

    // The failed append returns false and leaves the file at its old length, so no torn line is
    // read afterwards.
    EXPECT_FALSE(AppendRunRecord(Sample(3)));
    EXPECT_EQ(std::filesystem::file_size(RunHistoryPath()), before);
    std::string problems;
    EXPECT_EQ(ReadRunHistory(&problems).size(), 2u);
    EXPECT_EQ(problems, "");

    // Freeing space shows the history still takes appends after the cut-back.
    disk.Empty();
    EXPECT_TRUE(AppendRunRecord(Sample(4)));
    const std::vector<TRunRecord> read = ReadRunHistory(&problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].Processed(), 4);
}

TEST_F(RunHistory, KeepsTheNewestThousandRecords) {
    std::string text;
    for (int i = 1; i <= 1003; ++i)
        text += RunRecordToJson(Sample(i)) + "\n";
    WriteWholeFile(RunHistoryPath(), text);
    // 1003 records plus this one make 1004, so the cut to the newest MaxRunHistoryRecords drops
    // the first four and the oldest left is 5.
    AppendRunRecord(Sample(5000));
    std::string problems;
    std::vector<TRunRecord> read = ReadRunHistory(&problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(read.size(), MaxRunHistoryRecords);
    EXPECT_EQ(read.front().Processed(), 5);
    EXPECT_EQ(read[read.size() - 2].Processed(), 1003);
    EXPECT_EQ(read.back().Processed(), 5000);
    // Each later append drops one more from the front, so 5 goes and 6 is oldest.
    AppendRunRecord(Sample(5001));
    read = ReadRunHistory();
    ASSERT_EQ(read.size(), MaxRunHistoryRecords);
    EXPECT_EQ(read.front().Processed(), 6);
    EXPECT_EQ(read.back().Processed(), 5001);
}

// As installed by the package: the history in the program folder is a
// symlink into a data folder; both the append and the cut to the newest
// records must go to the data folder and leave the symlink in place.
TEST_F(RunHistory, WritesThroughASymlinkIntoTheDataFolder) {
    TempDir data;
    const std::string target = data.File("runhistory.jsonl");
    // The link points at a file that does not exist yet; the first append creates it through the
    // link.
    std::filesystem::create_symlink(target, RunHistoryPath());
    AppendRunRecord(Sample(10));
    ASSERT_TRUE(std::filesystem::is_symlink(RunHistoryPath()));
    EXPECT_EQ(ReadRunHistory().size(), 1u);

    std::string text;
    for (int i = 1; i <= 1000; ++i)
        text += RunRecordToJson(Sample(i)) + "\n";
    // Writing 1000 records straight into the target forces the next append to cut as well.
    WriteWholeFile(target, text);
    AppendRunRecord(Sample(2000));
    // The cut must rewrite the target, not replace the link with a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(RunHistoryPath()));
    const std::vector<TRunRecord> read = ReadRunHistory();
    ASSERT_EQ(read.size(), MaxRunHistoryRecords);
    EXPECT_EQ(read.back().Processed(), 2000);
    // Nothing was left behind in the program folder.
    int entries = 0;
    // Only the link itself may be in the program folder; a temporary or copied history left there
    // would raise the count.
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(Dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// A member of the data folder's group plants a link at the history's place,
// to a file only root may write: the service (as root) neither appends to it
// nor cuts it, and the link stays a link.
TEST_F(RunHistory, ALinkPlantedInTheDataFolderIsNeverFollowed) {
    TempDir data;
    // 02770 makes the data folder group-writable with set-group-ID, as a folder shared with a
    // group.
    ASSERT_EQ(::chmod(data.Path().c_str(), 02770), 0);
    const std::string victim = Dir.File("root-only.txt");
    std::string lines;
    // More lines than MaxRunHistoryRecords, so a cut through the link would visibly change the
    // file.
    for (int i = 0; i < 1200; ++i)
        lines += "line " + std::to_string(i) + "\n";
    WriteWholeFile(victim, lines);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // The program-folder link is followed as in the previous test; the second link, inside the
    // data folder, is the one that must not be.
    std::filesystem::create_symlink(data.File("runhistory.jsonl"), RunHistoryPath());
    std::filesystem::create_symlink(victim, data.File("runhistory.jsonl"));

    AppendRunRecord(Sample(10));
    EXPECT_EQ(ReadWholeFile(victim), lines);
    EXPECT_TRUE(std::filesystem::is_symlink(data.File("runhistory.jsonl")));
    std::string problems;
    // Nothing is read through the planted link, and the problem text says why.
    EXPECT_TRUE(ReadRunHistory(&problems).empty());
    EXPECT_NE(problems.find("symbolic link"), std::string::npos) << problems;
}

// A FIFO, or a link to a device that never ends, where the history should
// be: refused at once, with the reason; nothing hangs, nothing is read.
TEST_F(RunHistory, AFifoOrAnEndlessFileIsRefused) {
    {
        // The FIFO goes when this block ends, so the link below can be made at the same path.
        PlantedFifo fifo(RunHistoryPath());
        ASSERT_TRUE(fifo.Created());
        std::string problems;
        // Returns at once even though no writer holds the FIFO open, and reports the reason.
        EXPECT_TRUE(ReadRunHistory(&problems).empty());
        EXPECT_NE(problems.find("not a regular file"), std::string::npos) << problems;
        AppendRunRecord(Sample(1));
        // The append neither writes into the FIFO nor replaces it.
        EXPECT_TRUE(std::filesystem::is_fifo(RunHistoryPath()));
    }
    // /dev/zero never ends, so reading it whole would not finish; it is refused as not a regular
    // file.
    std::filesystem::create_symlink("/dev/zero", RunHistoryPath());
    std::string problems;
    EXPECT_TRUE(ReadRunHistory(&problems).empty());
    EXPECT_NE(problems.find("not a regular file"), std::string::npos) << problems;
    AppendRunRecord(Sample(1));
}

// ru_maxrss is the process's peak resident size, in KiB on Linux; it never falls, so a difference
// shows only a new peak.
long PeakKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// However large the file, only its end is read: at most the newest 1000
// records, in a few MiB of memory; the next append cuts the file to both
// bounds.
TEST_F(RunHistory, OnlyTheEndOfTheFileIsReadWhateverItsSize) {
    std::string text;
    for (int i = 1; i <= 1500; ++i)
        text += RunRecordToJson(Sample(i)) + "\n";
    WriteWholeFile(RunHistoryPath(), text);
    std::vector<TRunRecord> read = ReadRunHistory();
    ASSERT_EQ(read.size(), MaxRunHistoryRecords);
    // 1500 records, of which the newest 1000 are 501 to 1500.
    EXPECT_EQ(read.front().Processed(), 501);
    EXPECT_EQ(read.back().Processed(), 1500);

    // 512 MiB of nothing (a sparse file), then three records.
    {
        std::ofstream out(RunHistoryPath(), std::ios::binary | std::ios::trunc);
    }
    // 512u << 20 is 536870912 bytes: a sparse 512 MiB run of zero bytes with no records.
    std::filesystem::resize_file(RunHistoryPath(), 512u << 20);
    {
        std::ofstream out(RunHistoryPath(), std::ios::binary | std::ios::app);
        // The leading newline ends the zero run so the first record starts its own line.
        out << "\n" << RunRecordToJson(Sample(1)) << "\n" << RunRecordToJson(Sample(2)) << "\n"
            << RunRecordToJson(Sample(3)) << "\n";
    }
    const long before = PeakKiB();
    std::string problems;
    read = ReadRunHistory(&problems);
    // 64 * 1024 KiB is 64 MiB, an eighth of the file, so reading it whole would fail this.
    EXPECT_LT(PeakKiB() - before, 64 * 1024) << "KiB more at the peak";
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read.back().Processed(), 3);
    EXPECT_NE(problems.find("only its end is read"), std::string::npos) << problems;

    AppendRunRecord(Sample(4));
    // The append cuts the file to the byte bound too, and the four records left show the zeros
    // were dropped.
    EXPECT_LE(std::filesystem::file_size(RunHistoryPath()), MaxRunHistoryBytes);
    read = ReadRunHistory(&problems);
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read.back().Processed(), 4);
}

TEST_F(RunHistory, AnUnwritableHistoryDoesNotThrow) {
    // Opening the history for append or read then fails on a directory.
    std::filesystem::create_directory(RunHistoryPath()); // a folder where the file should be
    // A failing append must not throw.
    EXPECT_NO_THROW(AppendRunRecord(Sample(1)));
    std::string problems;
    EXPECT_TRUE(ReadRunHistory(&problems).empty());
    EXPECT_NE(problems, "");
}

// Each run's count is split over two locations, e.g. 1001 into 500 and 501, so the record's total
// is `processed` again; times are left at their defaults.
std::vector<TRunRecord> History(std::initializer_list<std::pair<int, bool>> runs) {
    std::vector<TRunRecord> history;
    for (const auto &[processed, delivered] : runs) {
        TRunRecord r;
        r.Locations = {{1, 1, processed / 2, 0, 0}, {1, 2, processed - processed / 2, 0, 0}};
        r.Delivered = delivered;
        history.push_back(r);
    }
    return history;
}

// `history` with `count` delivered Push Lasts (no counts) after it.
std::vector<TRunRecord> WithPushLasts(std::vector<TRunRecord> history, int count) {
    // Each Push Last is delivered and has no locations.
    for (int i = 0; i < count; ++i) {
        TRunRecord push;
        push.Kind = TRunKind::rkPushLast;
        push.Delivered = true;
        history.push_back(push);
    }
    return history;
}

TEST(SuddenDrop, Rule) {
    struct Case {
        const char *name;
        std::vector<TRunRecord> history;
        int processed;
        bool drop;
        double median;
    };
    // The median is of the recent delivered runs and stays 0 with fewer than three. Steady: 990,
    // 1000, 1005 and 1010 give (1000 + 1005) / 2 = 1002.5. A drop is a count below half the
    // median: 400 < 500 is one, exactly 500 is not. The outlier case sorts to 1, 1000, 1000, 1000,
    // 1000 with median 1000, and seven 100s give a median of 100.
    const Case cases[] = {
        {"no history", {}, 0, false, 0},
        {"two runs", History({{1000, true}, {1000, true}}), 10, false, 0},
        {"three runs, two delivered", History({{1000, true}, {1000, false}, {1000, true}}), 10,
         false, 0},
        {"steady", History({{1000, true}, {1010, true}, {990, true}, {1005, true}}), 998, false,
         1002.5},
        {"a drop", History({{1000, true}, {1010, true}, {990, true}}), 400, true, 1000},
        {"exactly half is no drop", History({{1000, true}, {1010, true}, {990, true}}), 500, false,
         1000},
        {"a rise", History({{1000, true}, {1010, true}, {990, true}}), 50000, false, 1000},
        {"failed runs do not count",
         History({{1000, true}, {0, false}, {1000, true}, {0, false}, {1000, true}}), 499, true,
         1000},
        {"only the last seven delivered runs",
         History({{90000, true},
                  {90000, true},
                  {90000, true},
                  {90000, true},
                  {100, true},
                  {100, true},
                  {100, true},
                  {100, true},
                  {100, true},
                  {100, true},
                  {100, true}}),
         60, false, 100},
        {"one outlier does not move the median",
         History({{1000, true}, {1000, true}, {1, true}, {1000, true}, {1000, true}}), 450, true,
         1000},
        {"Push Last does not count",
         WithPushLasts(History({{1000, true}, {1010, true}, {990, true}}), 4), 400, true, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 shows that IsSuddenDrop writes the median on every path, including the
        // cases with no drop.
        double median = -1;
        EXPECT_EQ(IsSuddenDrop(c.history, c.processed, median), c.drop);
        EXPECT_DOUBLE_EQ(median, c.median);
    }
}

// The last run, what became of its batch, and the failures in a row.
TEST(LastRun, RetriesDeliverTheRunsBatchPushLastAndSkippedRunsAreNoRuns) {
    // Builds only the fields the last-run rules read: archive, delivered, retry count, kind and
    // the lock-skip flag.
    const auto rec = [](const char *archive, bool delivered, int retry = 0,
                        TRunKind kind = TRunKind::rkRun, bool skipped = false) {
        TRunRecord r;
        r.Archive = archive;
        r.Delivered = delivered;
        r.Retry = retry;
        r.Kind = kind;
        r.Skipped = skipped;
        return r;
    };
    const TRunRecord push = rec("Batch/M.csv", true, 0, TRunKind::rkPushLast);
    const TRunRecord skipped = rec("", false, 0, TRunKind::rkRun, true);
    struct Case {
        const char *name;
        std::vector<TRunRecord> history;
        int run;         // index of the last run, -1: none
        int deliveredBy; // index, -1: none
        int failures;
    };
    // The last run ignores Push Lasts, skipped runs and retries. It counts as delivered by a later
    // retry of the same archive, which also ends a failure streak: in the streak case, b, c and d
    // count for 3, while the Push Last and the skipped run neither count nor end it.
    const Case cases[] = {
        {"none", {}, -1, -1, 0},
        {"only a Push Last", {push}, -1, -1, 0},
        {"delivered", {rec("a", true)}, 0, 0, 0},
        {"a retry delivered it",
         {rec("a", true), rec("b", false), rec("b", true, 3), push, skipped}, 1, 2, 0},
        {"a retry of another batch does not",
         {rec("a", false), rec("b", false), rec("a", true, 1)}, 1, -1, 1},
        {"failures in a row, a retried one ends them",
         {rec("a", false), rec("a", true, 2), rec("b", false), push, rec("c", false), skipped,
          rec("d", false)},
         6, -1, 3},
        {"a Push Last delivers no run", {rec("a", false), push}, 0, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TLastRun last = LastRunOf(c.history);
        // Results are compared as addresses, so they must point into the vector passed in.
        EXPECT_EQ(last.Run, c.run < 0 ? nullptr : &c.history[c.run]);
        EXPECT_EQ(last.DeliveredBy, c.deliveredBy < 0 ? nullptr : &c.history[c.deliveredBy]);
        EXPECT_EQ(ConsecutiveFailedRuns(c.history), c.failures);
    }
    const std::vector<TRunRecord> withPush{rec("a", true), push, rec("b", false)};
    // LastPushLastOf finds the Push Last even with a failed run after it.
    EXPECT_EQ(LastPushLastOf(withPush), &withPush[1]);
}

} // namespace
