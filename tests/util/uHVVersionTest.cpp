/*
 * Tests reading a version marker from a file: an opening, an FV= and a PV= field of four
 * dot-separated numbers each, and a closing 0x01 byte. ReadVersionMarker scans the file in chunks
 * of the given size and yields nothing unless it finds a valid marker. FileVersionText and
 * ProductVersionText give the marker's two texts, or an empty string on any failure.
 */
#include "uHVVersion.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The marker's opening is put together at run time: written as one
// literal it would sit in this program file, and the test that this file
// carries no marker would find it.
std::string Needle() {
    // The volatile read happens at run time, so the whole opening never exists as one constant.
    static volatile char colon = ':';
    std::string needle = "\x01VARNELVERSIONINFO";
    needle += colon;
    return needle;
}

const std::string Marker = Needle() + "FV=1.2.3.4;PV=5.6.7.8;\x01";

// Only letters (seed plus 0..22), so filler never holds the 0x01 byte that starts an opening.
std::string Junk(std::size_t n, char seed = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(seed + i % 23);
    return s;
}

TEST(Version, FindsTheMarkerAnywhereWhateverTheChunkSize) {
    TempDir dir;
    const std::string path = dir.File("prog");
    // Offsets 0 to 139 move the marker across the chunk boundaries of each chunk size; with chunk
    // 1 every match spans several reads.
    for (const std::size_t chunk : {1u, 7u, 32u, 61u, 4096u}) {
        for (std::size_t offset = 0; offset < 140; ++offset) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " offset " << offset);
            WriteWholeFile(path, Junk(offset) + Marker + Junk(50, 'A'));
            const auto marker = ReadVersionMarker(path, chunk);
            ASSERT_TRUE(marker);
            EXPECT_EQ(marker->FileVersion, "1.2.3.4");
            EXPECT_EQ(marker->ProductVersion, "5.6.7.8");
        }
    }
}

TEST(Version, MarkerAtTheVeryEndOfTheFile) {
    TempDir dir;
    const std::string path = dir.File("prog");
    WriteWholeFile(path, Junk(1000) + Marker);
    // After 1000 filler bytes the marker starts exactly on a chunk boundary for chunks 1, 10 and
    // 1000, while 1024 splits it.
    for (const std::size_t chunk : {1u, 10u, 1000u, 1024u, 65536u}) {
        SCOPED_TRACE(chunk);
        EXPECT_TRUE(ReadVersionMarker(path, chunk));
    }
    EXPECT_EQ(FileVersionText(path), "1.2.3.4");
    EXPECT_EQ(ProductVersionText(path), "5.6.7.8");
}

TEST(Version, PassesOverOpeningsWithoutAValidMarker) {
    const std::string needle = Needle();
    const struct {
        const char *Name;
        std::string Decoy;
    } decoys[] = {
        {"reader's own literal", needle + std::string("\0\0\x01\x02", 4)},
        {"three numbers", needle + "FV=1.2.3;PV=1.2.3;\x01"},
        {"five numbers", needle + "FV=1.2.3.4.5;PV=1.2.3.4;\x01"},
        {"number too large", needle + "FV=65536.0.0.0;PV=1.2.3.4;\x01"},
        {"six digits", needle + "FV=000001.0.0.0;PV=1.2.3.4;\x01"},
        {"empty number", needle + "FV=1..3.4;PV=1.2.3.4;\x01"},
        {"no terminator", needle + "FV=9.9.9.9;PV=9.9.9.9;"},
        {"sign", needle + "FV=+1.2.3.4;PV=1.2.3.4;\x01"},
        {"opening inside another", "\x01VARNELVERSION" + needle + "FV=x"},
    };
    TempDir dir;
    const std::string path = dir.File("prog");
    for (const auto &d : decoys) {
        SCOPED_TRACE(d.Name);
        WriteWholeFile(path, Junk(100) + d.Decoy + Junk(30));
        EXPECT_EQ(FileVersionText(path), "");
        EXPECT_EQ(ProductVersionText(path), "");
        for (const std::size_t chunk : {5u, 64u, 65536u}) {
            // A decoy must not stop the scan: the valid marker after it is still found, even with
            // chunk 5, which is shorter than the opening.
            WriteWholeFile(path, Junk(100) + d.Decoy + Junk(30) + Marker);
            const auto marker = ReadVersionMarker(path, chunk);
            ASSERT_TRUE(marker) << "chunk " << chunk;
            EXPECT_EQ(marker->FileVersion, "1.2.3.4");
        }
    }
}

TEST(Version, LimitsAreAccepted) {
    TempDir dir;
    const std::string path = dir.File("prog");
    // Numbers up to 65535 and up to five digits are accepted, and leading zeros are dropped: 00007
    // gives 7.
    WriteWholeFile(path, Needle() + "FV=65535.0.00007.65535;PV=0.0.0.0;\x01");
    EXPECT_EQ(FileVersionText(path), "65535.0.7.65535");
    EXPECT_EQ(ProductVersionText(path), "0.0.0.0");
}

TEST(Version, NoMarkerOrNoFileGivesEmptyText) {
    TempDir dir;
    const std::string plain = dir.File("plain");
    WriteWholeFile(plain, Junk(200000));
    const std::string empty = dir.File("empty");
    WriteWholeFile(empty, "");
    // A directory and a missing file give empty texts rather than an error.
    for (const std::string &path : {plain, empty, dir.File("missing"), dir.Path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FileVersionText(path), "");
        EXPECT_EQ(ProductVersionText(path), "");
    }
    // This test program links the reader, so it holds the marker's opening,
    // but no marker.
    EXPECT_EQ(FileVersionText(ProgramFilePath()), "");
}

TEST(Version, ProgramFilePathIsThisProgram) {
    EXPECT_EQ(ProgramFilePath(), std::filesystem::read_symlink("/proc/self/exe").string());
}

} // namespace
