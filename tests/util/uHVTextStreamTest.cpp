/*
 * Tests the two text streams, TAnsiTextStream for 8-bit lines and TTextStream for UTF-16LE lines,
 * each wrapping a byte stream (TMemoryStream or TFileStream) that it takes over through a
 * unique_ptr. ReadLn returns the line's length in units, or -1 with an empty line once the stream
 * is used up, and WriteLn returns the bytes it wrote, CR LF included. Other calls such as Read,
 * Write, Seek, Size and Position pass through to the wrapped stream. The file tests cover the open
 * modes, the exception class and message each failure gives, the permissions of new files, and how
 * buffered writes show up in Size, IsEOF, reads and errors.
 */
#include "uHVTextStream.h"

#include "FullFileSystem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace {

using Lines8 = std::vector<std::pair<int, std::string>>;
using Lines16 = std::vector<std::pair<int, std::u16string>>;

// The UTF-16LE bytes of a unit sequence.
std::string Le(const std::u16string &units) {
    std::string bytes;
    for (const char16_t u : units) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// Reads 8-bit lines until -1 (included in the result).
Lines8 ReadAll8(TAnsiTextStream &stream) {
    Lines8 lines;
    // The cap of 100 lines stops a stream that never returns -1 from hanging the test.
    for (int i = 0; i < 100; ++i) {
        // The "stale" text shows whether ReadLn overwrites the line on every call, including the
        // final call that returns -1, which the tables expect to be empty.
        std::string line = "stale";
        const int n = stream.ReadLn(line);
        lines.emplace_back(n, line);
        if (n < 0)
            break;
    }
    return lines;
}

Lines16 ReadAll16(TTextStream &stream) {
    Lines16 lines;
    for (int i = 0; i < 100; ++i) {
        std::u16string line = u"stale";
        const int n = stream.ReadLn(line);
        lines.emplace_back(n, line);
        if (n < 0)
            break;
    }
    return lines;
}

// Counts the entries in Linux's /proc/self/fd. The iterator holds a descriptor of its own while it
// runs, but it does so in every count, so the difference between two counts stays exact.
int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(TextStream, ReadsEightBitLines) {
    const struct {
        const char *Name;
        std::string Bytes;
        Lines8 Expected;
    } cases[] = {
        {"CR LF", "a\r\nbc\r\n", {{1, "a"}, {2, "bc"}, {-1, ""}}},
        {"empty line", "\r\n", {{0, ""}, {-1, ""}}},
        {"LF only", "a\nb\n\n", {{1, "a"}, {1, "b"}, {0, ""}, {-1, ""}}},
        {"lone CR swallows a unit", "a\rbc\r\n", {{1, "a"}, {1, "c"}, {-1, ""}}},
        {"CR at the very end", "x\r", {{1, "x"}, {-1, ""}}},
        {"last line without end", "one\r\nlast", {{3, "one"}, {4, "last"}, {-1, ""}}},
        {"empty stream", "", {{-1, ""}}},
        {"bytes as they stand", std::string("\xE9\0z\r\n", 5), {{3, std::string("\xE9\0z", 3)}, {-1, ""}}},
    };
    // Each table ends with {-1, ""}. "a\rbc\r\n" gives "a" and then "c": after a lone CR the next
    // unit is dropped. A CR at the very end has no unit after it, so "x\r" gives only "x". NUL and
    // bytes above 127 stay in the line unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TAnsiTextStream stream(std::make_unique<TMemoryStream>(c.Bytes));
        EXPECT_EQ(ReadAll8(stream), c.Expected);
    }
}

TEST(TextStream, ReadsSixteenBitLines) {
    const struct {
        const char *Name;
        std::string Bytes;
        Lines16 Expected;
    } cases[] = {
        {"CR LF", Le(u"a\r\nbc\r\n"), {{1, u"a"}, {2, u"bc"}, {-1, u""}}},
        {"empty line", Le(u"\r\n"), {{0, u""}, {-1, u""}}},
        {"LF only", Le(u"a\nb\n"), {{1, u"a"}, {1, u"b"}, {-1, u""}}},
        {"lone CR swallows a unit", Le(u"a\rbc\r\n"), {{1, u"a"}, {1, u"c"}, {-1, u""}}},
        {"above 255", Le(u"\u03A9\u20AC\U0001F600\u0D0A\r\n"),
         {{5, u"\u03A9\u20AC\U0001F600\u0D0A"}, {-1, u""}}},
        {"last line without end", Le(u"last"), {{4, u"last"}, {-1, u""}}},
        {"odd trailing byte", Le(u"a") + "b", {{1, u"a"}, {-1, u""}}},
        {"empty stream", "", {{-1, u""}}},
    };
    // The line lengths count 16-bit units, so the "above 255" line counts 5: one unit each for the
    // first two characters, two for U+1F600 and one for U+0D0A. The bytes of U+0D0A are 0A 0D,
    // which look like LF CR if read as bytes but are not a line end when read as a unit. A lone
    // trailing byte is not a whole unit and is dropped.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TTextStream stream(std::make_unique<TMemoryStream>(c.Bytes));
        EXPECT_EQ(ReadAll16(stream), c.Expected);
    }
}

TEST(TextStream, WritesLinesWithCrLf) {
    const struct {
        std::string Line;
        int Count;
        std::string Bytes;
    } cases8[] = {
        {"", 2, "\r\n"},
        {"abc", 5, "abc\r\n"},
        {"\xE9\x80", 4, "\xE9\x80\r\n"},
    };
    for (const auto &c : cases8) {
        SCOPED_TRACE(c.Line);
        auto memory = std::make_unique<TMemoryStream>();
        TMemoryStream *raw = memory.get();
        TAnsiTextStream stream(std::move(memory));
        EXPECT_EQ(stream.WriteLn(c.Line), c.Count);
        EXPECT_EQ(raw->Data(), c.Bytes);
    }
    const struct {
        std::u16string Line;
        int Count;
        std::string Bytes;
    } cases16[] = {
        {u"", 4, std::string("\r\0\n\0", 4)},
        {u"A\u00E9", 8, std::string("A\0\xE9\0\r\0\n\0", 8)},
        {u"\u20AC", 6, std::string("\xAC\x20\r\0\n\0", 6)},
    };
    for (const auto &c : cases16) {
        SCOPED_TRACE(c.Count);
        auto memory = std::make_unique<TMemoryStream>();
        TMemoryStream *raw = memory.get();
        TAnsiTextStream stream(std::move(memory));
        EXPECT_EQ(stream.WriteLn(c.Line), c.Count);
        EXPECT_EQ(raw->Data(), c.Bytes);
    }
}

TEST(TextStream, PassesReadWriteAndSeekThrough) {
    auto memory = std::make_unique<TMemoryStream>("0123456789");
    memory->SetPosition(3);
    TAnsiTextStream stream(std::move(memory));
    EXPECT_EQ(stream.Position(), 3); // wrapping does not move the position
    EXPECT_EQ(stream.Size(), 10);
    char buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Starting from a size of 10, soEnd with -2 lands on 8. "XYZ" then overwrites bytes 8 and 9
    // and adds one more, giving 11 bytes, with the position at the end.
    EXPECT_EQ(stream.Seek(-2, TSeekOrigin::soEnd), 8);
    EXPECT_EQ(stream.Write("XYZ", 3), 3);
    EXPECT_TRUE(stream.IsEOF());
    EXPECT_EQ(static_cast<TMemoryStream *>(stream.Stream())->Data(), "01234567XYZ");
    stream.SetPosition(0);
    EXPECT_FALSE(stream.IsEOF());
}

TEST(TextStream, MemoryStreamBounds) {
    TMemoryStream memory("ab");
    // A seek before the start throws and does not move the position.
    EXPECT_THROW(memory.Seek(-3, TSeekOrigin::soEnd), EInOutError);
    EXPECT_EQ(memory.Position(), 0);
    // A seek past the end is allowed. A read there returns 0, and a write there fills the gap with
    // zero bytes, as the "ab\0\0z" check shows.
    memory.Seek(4, TSeekOrigin::soBeginning);
    char c = 0;
    EXPECT_EQ(memory.Read(&c, 1), 0);
    EXPECT_EQ(memory.Write("z", 1), 1);
    EXPECT_EQ(memory.Data(), std::string("ab\0\0z", 5));
}

TEST(TextStream, FileRoundTripAndOwnership) {
    TempDir dir;
    const std::string path = dir.File("M1.csv");
    const int before = OpenDescriptorCount();
    {
        TAnsiTextStream stream(std::make_unique<TFileStream>(path, TFileMode::fmCreate));
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
        EXPECT_TRUE(stream.IsEOF());
        // 26 characters plus CR LF give 28. The three lines total 28 + 2 + 5 = 35 bytes.
        EXPECT_EQ(stream.WriteLn("012345678901,5,Blue shirt,"), 28);
        EXPECT_EQ(stream.WriteLn(""), 2);
        EXPECT_EQ(stream.WriteLn("\xE9t\xE9"), 5);
        EXPECT_TRUE(stream.IsEOF()); // right after writing a new file
        EXPECT_EQ(stream.Size(), 35);
    }
    // Freeing the text stream closed the file it wrapped.
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(ReadWholeFile(path), "012345678901,5,Blue shirt,\r\n\r\n\xE9t\xE9\r\n");

    TAnsiTextStream reader(std::make_unique<TFileStream>(path, TFileMode::fmOpenRead));
    EXPECT_FALSE(reader.IsEOF());
    EXPECT_EQ(ReadAll8(reader), (Lines8{{26, "012345678901,5,Blue shirt,"},
                                        {0, ""},
                                        {3, "\xE9t\xE9"},
                                        {-1, ""}}));
    EXPECT_TRUE(reader.IsEOF());
}

TEST(TextStream, CreateTruncatesAndOpenKeeps) {
    TempDir dir;
    const std::string path = dir.File("f.txt");
    WriteWholeFile(path, "old content\r\n");
    {
        TFileStream keep(path, TFileMode::fmOpenReadWrite);
        EXPECT_EQ(keep.Size(), 13);
        keep.Seek(0, TSeekOrigin::soEnd);
        EXPECT_EQ(keep.Write("x", 1), 1);
        // Flush before the stream closes, so the appended "x" is on disk when the file is read
        // back.
        keep.Flush();
    }
    EXPECT_EQ(ReadWholeFile(path), "old content\r\nx");
    {
        // fmCreate truncates the existing file, while fmOpenReadWrite above kept its content.
        TFileStream create(path, TFileMode::fmCreate);
        EXPECT_EQ(create.Size(), 0);
        EXPECT_EQ(create.FileName(), path);
    }
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST(TextStream, CreateNewReplacesAFileOrLinkAndNeverWritesThroughALink) {
    TempDir dir;
    const std::string victim = dir.File("victim.txt");
    const std::string path = dir.File("batch.csv");
    WriteWholeFile(victim, "keep me");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a planted link" : "an old file");
        if (link)
            std::filesystem::create_symlink(victim, path);
        else
            WriteWholeFile(path, "old batch\r\n");
        {
            // fmCreateNew puts a new regular file in place of a planted link, so the link's target
            // "keep me" is never written.
            TAnsiTextStream stream(std::make_unique<TFileStream>(path, TFileMode::fmCreateNew));
            EXPECT_EQ(stream.Size(), 0);
            stream.WriteLn("new");
        }
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(ReadWholeFile(path), "new\r\n");
        EXPECT_EQ(ReadWholeFile(victim), "keep me");
        std::filesystem::remove(path);
    }
    // A directory in its place is not removed, and not a file.
    std::filesystem::create_directory(path);
    // A directory at the path is neither removed nor opened; the constructor throws EFCreateError
    // instead.
    EXPECT_THROW(TFileStream(path, TFileMode::fmCreateNew), EFCreateError);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(TextStream, OpenAndCreateFailuresNameTheFile) {
    TempDir dir;
    const std::string missing = dir.File("missing.txt");
    const std::string inMissingDir = dir.File("nodir/x.csv");
    const struct {
        const char *Name;
        std::string Path;
        TFileMode Mode;
        bool Create;
        std::string Message;
    } cases[] = {
        {"missing file", missing, TFileMode::fmOpenRead, false,
         "Cannot open file \"" + missing + "\". No such file or directory"},
        {"missing file for writing", missing, TFileMode::fmOpenWrite, false,
         "Cannot open file \"" + missing + "\". No such file or directory"},
        {"missing directory", inMissingDir, TFileMode::fmCreate, true,
         "Cannot create file \"" + inMissingDir + "\". No such file or directory"},
        {"directory", dir.Path(), TFileMode::fmOpenRead, false,
         "Cannot open file \"" + dir.Path() + "\". Is a directory"},
    };
    // Failures under fmCreate must throw EFCreateError and failures under the open modes
    // EFOpenError. Each message reads "Cannot open/create file", the quoted path, a full stop and
    // the system's error text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            TFileStream stream(c.Path, c.Mode);
            ADD_FAILURE() << "no exception";
        } catch (const EFCreateError &e) {
            EXPECT_TRUE(c.Create);
            EXPECT_EQ(std::string(e.what()), c.Message);
        } catch (const EFOpenError &e) {
            EXPECT_FALSE(c.Create);
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
}

TEST(TextStream, WriteFailuresOnAFullDiskAreNotSilent) {
    FullFileSystem disk;
    if (!disk.Available())
        GTEST_SKIP() << "needs root, to mount a small full file system";
    // A full disk must not look like a written batch: lines are gathered in
    // a buffer, and the failure shows when they are written out, at the
    // latest when the size is asked for before an upload.
    TAnsiTextStream full(
        std::make_unique<TFileStream>(disk.File("small.csv"), TFileMode::fmCreateNew));
    // The first line only fills the buffer, so no error shows yet. Size writes the buffer out and
    // throws.
    EXPECT_NO_THROW(full.WriteLn("012345678901,5,,"));
    EXPECT_THROW(full.Size(), EInOutError);
    TAnsiTextStream fullBig(
        std::make_unique<TFileStream>(disk.File("big.csv"), TFileMode::fmCreateNew));
    // 10000 lines overflow the buffer, so the error surfaces in one of the WriteLn calls before
    // any Size.
    EXPECT_THROW(
        {
            for (int i = 0; i < 10000; ++i)
                fullBig.WriteLn("012345678901,5,,\"a line of a large batch\"");
        },
        EInOutError);
}

TEST(TextStream, ReadingAWriteOnlyFileFails) {
    TempDir dir;
    const std::string path = dir.File("w.txt");
    WriteWholeFile(path, "abc\r\n");
    TAnsiTextStream writeOnly(std::make_unique<TFileStream>(path, TFileMode::fmOpenWrite));
    std::string line;
    // A stream opened with fmOpenWrite cannot be read, and ReadLn throws instead of returning -1.
    EXPECT_THROW(writeOnly.ReadLn(line), EInOutError);
}

TEST(TextStream, NewFilesGetTheRequestedPermissions) {
    TempDir dir;
    // With the mask set to 022, the default mode gives 0644 and an explicit 0600 stays 0600.
    const mode_t oldMask = umask(022);
    { TFileStream a(dir.File("a"), TFileMode::fmCreate); }
    { TFileStream b(dir.File("b"), TFileMode::fmCreate, 0600); }
    // The mask is restored before the ASSERTs, so a failing check cannot leave it changed for
    // later tests.
    umask(oldMask);
    struct stat info {};
    ASSERT_EQ(stat(dir.File("a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(dir.File("b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace

TEST(TextStream, BufferedWritesAreSeenByReadsSeeksAndSizes) {
    TempDir dir;
    const std::string path = dir.File("b.csv");
    std::string expected;
    {
        TAnsiTextStream out(std::make_unique<TFileStream>(path, TFileMode::fmCreate));
        // 5000 lines are more than one buffer holds, so some have reached the file and some are
        // still buffered when Size and IsEOF are asked. Both must count the buffered bytes.
        for (int i = 0; i < 5000; ++i) {
            const std::string line = "001002," + std::to_string(i) + ",1,\"x\"";
            out.WriteLn(line);
            expected += line + "\r\n";
        }
        EXPECT_EQ(out.Size(), static_cast<std::int64_t>(expected.size()));
        EXPECT_TRUE(out.IsEOF());
        out.WriteLn("last");
        expected += "last\r\n";
        out.Seek(0, TSeekOrigin::soBeginning);
        std::string line;
        // After the seek, the read must see bytes that were still buffered. "001002,0,1,\"x\"" is
        // 14 characters.
        ASSERT_EQ(out.ReadLn(line), 14);
        EXPECT_EQ(line, "001002,0,1,\"x\"");
    }
    EXPECT_EQ(ReadWholeFile(path), expected);
}
