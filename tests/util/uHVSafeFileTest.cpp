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
#include <vector>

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

// A folder on the way to a file (not only the file itself) may be a link
// that a member of the group put where a folder was: whatever is done at
// the path (open, create, lock, replace, remove, rename, list, make a
// folder), nothing happens in the folder the link names; a link in a folder
// nobody else can write (the package's own links) still leads on.
TEST(SafeFile, NoOperationFollowsALinkedFolderOthersCouldPlant) {
    using Operation = std::function<void(const std::string &path)>;
    const struct {
        const char *Name;
        Operation Run;
        bool Lists = false; // works on the linked folder itself, not a file in it
    } operations[] = {
        {"open to read", [](const std::string &p) { TSafeFile::Open(p + "/secret", O_RDONLY); }},
        {"create", [](const std::string &p) { TSafeFile::Open(p + "/new", O_WRONLY | O_CREAT); }},
        {"stat", [](const std::string &p) { StatSafely(p + "/secret"); }},
        {"remove", [](const std::string &p) { RemoveSafely(p + "/secret"); }},
        {"rename away", [](const std::string &p) { RenameSafely(p + "/secret", p + "/moved", true); }},
        {"make a folder", [](const std::string &p) { MakeFolderSafely(p + "/sub", 0770); }},
        {"make folders", [](const std::string &p) { ForceFolderSafely(p + "/a/b", 0770); }},
        {"list", [](const std::string &p) { ListFolderSafely(p); }, true},
    };
    for (const auto &op : operations) {
        for (const bool trusted : {false, true}) {
            SCOPED_TRACE(std::string(op.Name) + (trusted ? ", our own folder" : ", group folder"));
            TempDir root;
            // The target: a folder of root's (or the caller's) with a file.
            const std::string target = root.File("target");
            fs::create_directory(target);
            ::chmod(target.c_str(), 0700);
            std::ofstream(target + "/secret") << "secret";
            // The installation: a group-writable data folder, or one only we
            // write, where "Batch" is a link to the target.
            const std::string data = root.File("data");
            fs::create_directory(data);
            ::chmod(data.c_str(), trusted ? 0755 : 02770);
            fs::create_symlink(target, data + "/Batch");
            // A path with the link in its middle, as the programs build them.
            const std::string path = data + "/Batch";
            bool refused = false;
            try {
                op.Run(path);
            } catch (const EFileStoreError &e) {
                refused = true;
                const std::string text = e.what();
                if (!trusted) {
                    EXPECT_NE(text.find("\"" + path + "\" on its path is a symbolic link in a folder "
                                        "others can write"),
                              std::string::npos)
                        << text;
                }
            }
            std::vector<std::string> names;
            for (const auto &entry : fs::directory_iterator(target))
                names.push_back(entry.path().filename().string());
            if (!trusted) {
                EXPECT_TRUE(refused);
                EXPECT_EQ(names, std::vector<std::string>{"secret"}) << "the linked folder changed";
                EXPECT_EQ(ReadWholeFile(target + "/secret"), "secret");
            } else {
                EXPECT_FALSE(refused) << "the package's own link must still lead on";
            }
        }
    }
}

// The walk itself: links in trusted folders lead on, relative and absolute,
// through several hops; a loop ends; what the path leads to is reported for
// messages; a file where a folder is expected is refused.
TEST(SafeFile, FoldersAreWalkedThroughTrustedLinksOnly) {
    TempDir root;
    const std::string own = root.File("own");
    fs::create_directories(own + "/real/inner");
    ::chmod(own.c_str(), 0755);
    fs::create_symlink("real", own + "/relative");
    fs::create_symlink(own + "/relative", own + "/absolute");
    fs::create_symlink("loop", own + "/loop");
    std::ofstream(own + "/file") << "x";
    EXPECT_EQ(OpenFolderSafely(own + "/absolute/inner").Path(), own + "/real/inner");
    EXPECT_EQ(OpenFolderSafely(own + "/relative/../real").Path(), own + "/real/../real");
    for (const char *bad : {"/loop/x", "/file/x", "/missing/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(OpenFolderSafely(own + bad), EFileStoreError);
    }
    // The folder walked to says whether others could have changed its path.
    const std::string open = root.File("open");
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    fs::create_directory(open + "/sub");
    EXPECT_TRUE(OpenFolderSafely(own + "/real").PathOnlyOurs());
    EXPECT_FALSE(OpenFolderSafely(open + "/sub").PathOnlyOurs());
    EXPECT_TRUE(OpenFolderSafely(open + "/sub").OnlyOursToWrite());
    EXPECT_FALSE(OpenFolderSafely(open).OnlyOursToWrite());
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
