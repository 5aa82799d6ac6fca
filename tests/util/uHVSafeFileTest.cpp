// What the one file-opening helper does with whatever stands at a path: a
// regular file opens, a link is followed only out of a folder nobody else
// can write, and FIFOs, devices and folders are refused at once, naming the
// file.
#include "uHVSafeFile.h"

#include "PlantedFifo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

struct Planted {
    const char *Name;
    // Puts something at `path`; `open` is a folder group and others may
    // write, `own` one only we may write, both in the same TempDir.
    std::function<void(const std::string &path, const std::string &victim)> Make;
    bool InOpenFolder;
    // What an open must do: "" opens (and reads the victim's text when
    // `ReadsVictim`), else a part of the refusal.
    const char *Refusal;
    bool ReadsVictim = false;
};

TEST(SafeFile, OpensOnlyRegularFilesAndTrustedLinks) {
    const Planted cases[] = {
        {"regular file", [](const std::string &p, const std::string &) { std::ofstream(p) << "own"; },
         true, ""},
        {"link in a folder others can write",
         [](const std::string &p, const std::string &v) { fs::create_symlink(v, p); }, true,
         "it is a symbolic link in a folder others can write"},
        {"link in our own folder (the package's link)",
         [](const std::string &p, const std::string &v) { fs::create_symlink(v, p); }, false, "",
         true},
        {"link to a link", [](const std::string &p, const std::string &v) {
             fs::create_symlink(v, p + ".hop");
             fs::create_symlink(p + ".hop", p);
         },
         false, "is itself a symbolic link"},
        {"link to a device that never ends",
         [](const std::string &p, const std::string &) { fs::create_symlink("/dev/zero", p); },
         false, "it is not a regular file"},
        {"FIFO", [](const std::string &p, const std::string &) { ::mkfifo(p.c_str(), 0666); },
         true, "it is not a regular file"},
        {"folder", [](const std::string &p, const std::string &) { fs::create_directory(p); }, true,
         "Is a directory"},
    };
    for (const Planted &c : cases) {
        for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
            SCOPED_TRACE(std::string(c.Name) + ", flags " + std::to_string(flags));
            TempDir root;
            const std::string victim = root.File("victim");
            std::ofstream(victim) << "victim";
            const std::string folder = root.File(c.InOpenFolder ? "open" : "own");
            fs::create_directory(folder);
            ::chmod(folder.c_str(), c.InOpenFolder ? 02770 : 0755);
            const std::string path = folder + "/file";
            c.Make(path, victim);
            try {
                TSafeFile file = TSafeFile::Open(path, flags);
                EXPECT_STREQ(c.Refusal, "") << "opened";
                if (c.ReadsVictim && (flags & O_ACCMODE) != O_WRONLY)
                    EXPECT_EQ(file.ReadAll(100), "victim");
            } catch (const EFileStoreError &e) {
                const std::string text = e.what();
                EXPECT_NE(std::string(c.Refusal), "") << text;
                EXPECT_NE(text.find(c.Refusal), std::string::npos) << text;
                EXPECT_NE(text.find("\"" + path + "\""), std::string::npos) << text;
            }
            std::ifstream in(victim);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, "victim");
        }
    }
}

// A FIFO with a writer that never stops: the read is refused before a byte
// is read, where a careless open would wait and a careless read never end.
TEST(SafeFile, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string path = dir.File("history");
    PlantedFifo fifo(path);
    ASSERT_TRUE(fifo.Created());
    for (const int flags : {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC}) {
        SCOPED_TRACE(flags);
        try {
            TSafeFile::Open(path, flags, 0644);
            ADD_FAILURE() << "opened";
        } catch (const EFileStoreError &e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_THROW(ReadSafeFileIfExists(path, 100), EFileStoreError);
}

TEST(SafeFile, ReadsAreBounded) {
    TempDir dir;
    const std::string path = dir.File("f");
    std::ofstream(path) << "0123456789";
    EXPECT_EQ(ReadSafeFileIfExists(path, 10).value_or(""), "0123456789");
    try {
        ReadSafeFileIfExists(path, 9);
        FAIL() << "read";
    } catch (const EFileStoreError &e) {
        EXPECT_NE(std::string(e.what()).find("10 bytes, more than the 9 allowed"),
                  std::string::npos);
    }
    EXPECT_FALSE(ReadSafeFileIfExists(dir.File("missing"), 9));
    struct Case {
        std::size_t Max;
        const char *Tail;
        bool Cut;
    };
    for (const Case c : {Case{4, "6789", true}, Case{10, "0123456789", false},
                         Case{50, "0123456789", false}}) {
        TSafeFile file = TSafeFile::Open(path, O_RDONLY);
        bool cut = !c.Cut;
        EXPECT_EQ(file.ReadTail(c.Max, &cut), c.Tail);
        EXPECT_EQ(cut, c.Cut);
    }
}

} // namespace
