#include "uHVFileStore.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A group other than the process's own that the process may give files:
// one of its supplementary groups, or for root a group id that no group
// uses (root may give any id, and nothing on the machine changes).
// Empty when there is none.
std::optional<gid_t> OtherGroup() {
    if (::geteuid() == 0) {
        for (gid_t gid = 61000; gid < 62000; ++gid)
            if (::getgrgid(gid) == nullptr)
                return gid;
        return std::nullopt;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t gid : groups)
        if (gid != ::getegid())
            return gid;
    return std::nullopt;
}

struct stat StatOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

std::set<std::string> Names(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// What systemd's RestrictSUIDSGID=yes does to this process: every mkdir and
// chmod that carries the set-user-ID or set-group-ID bit fails with EPERM,
// whether or not the folder exists. Installed for good (child processes only).
bool ForbidSetIdBits() {
    constexpr unsigned setIdBits = S_ISUID | S_ISGID;
    // Checks argument `arg` of the system call `nr` and answers EPERM when a
    // set-ID bit is in it.
#define VARNEL_DENY_SETID(nr, arg)                                                              \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),                                              \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[arg])),                  \
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, setIdBits, 0, 1),                                  \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VARNEL_DENY_SETID(__NR_mkdir, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VARNEL_DENY_SETID(__NR_mkdirat, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VARNEL_DENY_SETID(__NR_chmod, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VARNEL_DENY_SETID(__NR_fchmod, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VARNEL_DENY_SETID(__NR_fchmodat, 2),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
#undef VARNEL_DENY_SETID
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `body` in a child process under ForbidSetIdBits; its exit code
// (0 = no exception), or -1 when the child did not exit normally.
int RunWithoutSetIdBits(const std::function<void()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!ForbidSetIdBits())
            ::_exit(3);
        try {
            body();
            ::_exit(0);
        } catch (const EFileStoreError &) {
            ::_exit(1);
        }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto group = OtherGroup();
        if (!group)
            GTEST_SKIP() << "needs a second group: run as root or as a member of two groups";
        FGroup = *group;
    }
    TempDir FDir;
    gid_t FGroup = 0;
};

TEST_F(FileStoreTest, ReplacingKeepsTheGroupAndModeOfTheFile) {
    for (const unsigned mode : {0660u, 0640u, 0600u, 0604u}) {
        SCOPED_TRACE(mode);
        const std::string path = FDir.File("shared.cfg");
        WriteWholeFile(path, "old");
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), FGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ReplaceFileAtomically(path, "new", 0600);
        EXPECT_EQ(ReadWholeFile(path), "new");
        const struct stat st = StatOf(path);
        EXPECT_EQ(st.st_gid, FGroup);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(Names(FDir.Path()), std::set<std::string>{"shared.cfg"});
    }
}

TEST_F(FileStoreTest, FirstSaveTakesTheGivenModeAndTheGroupOfTheFolder) {
    const std::string dir = FDir.File("data");
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), FGroup), 0);
    const mode_t oldMask = ::umask(027); // a strict umask does not cut the mode
    ReplaceFileAtomically(dir + "/new.cfg", "first", 0660);
    ::umask(oldMask);
    const struct stat st = StatOf(dir + "/new.cfg");
    EXPECT_EQ(st.st_gid, FGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The installation folder holds only a link into a data folder: the file
// behind the link is replaced, with its group and mode, and the link stays.
TEST_F(FileStoreTest, ALinkIsFollowedToTheFileThatIsReplaced) {
    struct Case {
        const char *name;
        std::function<void(const std::string &program, const std::string &data)> link;
        bool targetExists;
    };
    const Case cases[] = {
        {"absolute link",
         [](const std::string &program, const std::string &data) {
             fs::create_symlink(data + "/x.cfg", program + "/x.cfg");
         },
         true},
        {"relative link",
         [](const std::string &program, const std::string &) {
             fs::create_symlink("../data/x.cfg", program + "/x.cfg");
         },
         true},
        {"dangling link: the first save creates the target",
         [](const std::string &program, const std::string &data) {
             fs::create_symlink(data + "/x.cfg", program + "/x.cfg");
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string program = root.File("program");
        const std::string data = root.File("data");
        fs::create_directory(program);
        fs::create_directory(data);
        ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), FGroup), 0);
        c.link(program, data);
        const std::string target = data + "/x.cfg";
        if (c.targetExists) {
            WriteWholeFile(target, "old");
            ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), FGroup), 0);
            ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        }
        const std::set<std::string> programBefore = Names(program);

        ReplaceFileAtomically(program + "/x.cfg", "new", 0660);

        EXPECT_TRUE(fs::is_symlink(program + "/x.cfg"));
        EXPECT_EQ(Names(program), programBefore) << "written beside the link";
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(ReadWholeFile(target), "new");
        const struct stat st = StatOf(target);
        EXPECT_EQ(st.st_gid, FGroup);
        EXPECT_EQ(st.st_mode & 07777, c.targetExists ? 0640u : 0660u);
    }
}

// Only the one link in the program folder is followed: a link found where it
// leads (in a folder the group may write) is never written through, nor is
// any file the link names replaced.
TEST_F(FileStoreTest, ALinkWhereTheLinkLeadsIsNeverWrittenThrough) {
    TempDir root;
    const std::string program = root.File("program");
    const std::string data = root.File("data");
    fs::create_directory(program);
    fs::create_directory(data);
    ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
    const std::string victim = root.File("victim");
    WriteWholeFile(victim, "root only");
    fs::create_symlink(data + "/x.cfg", program + "/x.cfg");
    fs::create_symlink(victim, data + "/x.cfg");
    for (const std::string &path : {program + "/x.cfg", data + "/x.cfg"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(ReplaceFileAtomically(path, "new", 0660), EFileStoreError);
        EXPECT_THROW(ReadWholeFileIfExists(path), EFileStoreError);
        TFileLock lock(path);
        EXPECT_THROW(lock.Lock(TFileLock::Exclusive), EFileStoreError);
    }
    EXPECT_EQ(ReadWholeFile(victim), "root only");
    EXPECT_TRUE(fs::is_symlink(data + "/x.cfg"));
    EXPECT_EQ(Names(data), std::set<std::string>{"x.cfg"});
}

TEST(FileStore, ALinkLoopIsAnError) {
    TempDir dir;
    fs::create_symlink("b", dir.File("a"));
    fs::create_symlink("a", dir.File("b"));
    EXPECT_THROW(ReplaceFileAtomically(dir.File("a"), "x", 0660), EFileStoreError);
}

// A caller who may not give the new file the old file's group must not
// save: the members of that group would lose the file. Where the group has
// no access beyond others', nobody loses anything and the save goes ahead.
TEST_F(FileStoreTest, ASaveThatWouldTakeTheFileFromItsGroupIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to save as an account outside the file's group";
    struct Case {
        unsigned mode;
        bool refused;
    };
    for (const Case c : {Case{0660, true}, Case{0640, true}, Case{0604, false}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
        const std::string path = dir.File("shared.cfg");
        WriteWholeFile(path, "old");
        ASSERT_EQ(::chown(path.c_str(), 0, FGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // "nobody", not in the file's group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            try {
                ReplaceFileAtomically(path, "new", 0600);
                ::_exit(0);
            } catch (const EFileStoreError &e) {
                ::_exit(std::string(e.what()).find("group") != std::string::npos ? 1 : 2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.refused ? 1 : 0);
        EXPECT_EQ(ReadWholeFile(path), c.refused ? "old" : "new");
        EXPECT_EQ(StatOf(path).st_mode & 07777, c.mode);
        EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"shared.cfg"});
    }
}

// The service's folders exist (the package creates them with the bit) and
// its sandbox forbids the set-group-ID bit: folders that are there are used
// as they are, missing ones are created all the same.
TEST(FileStore, ForcingGroupFoldersWorksWhereTheSetGroupIdBitIsForbidden) {
    TempDir dir;
    const std::string existing = dir.File("registry/run");
    fs::create_directories(existing);
    ASSERT_EQ(::chmod(existing.c_str(), 02770), 0);
    ASSERT_EQ(RunWithoutSetIdBits([&] {
                  if (::mkdir(existing.c_str(), 02770) != 0 && errno == EPERM)
                      ::_exit(4);
              }),
              4)
        << "the filter does not answer as the sandbox does";
    EXPECT_EQ(RunWithoutSetIdBits([&] { ForceDirectories(existing, 02770); }), 0);
    EXPECT_EQ(StatOf(existing).st_mode & 07777, 02770u);
    const std::string missing = dir.File("fresh/deeper");
    EXPECT_EQ(RunWithoutSetIdBits([&] { ForceDirectories(missing, 02770); }), 0);
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_EQ(StatOf(missing).st_mode & S_ISGID, 0u) << "the sandbox forbids the bit";
}

// Outside such a sandbox the folders created carry the bit, and the umask
// still takes what it takes from the other permissions.
TEST(FileStore, FoldersCreatedForAGroupCarryTheSetGroupIdBit) {
    TempDir dir;
    const mode_t old = ::umask(027);
    const std::string path = dir.File("a/b");
    ForceDirectories(path, 02770);
    ::umask(old);
    for (const std::string &p : {dir.File("a"), path})
        EXPECT_EQ(StatOf(p).st_mode & 07777, 02750u) << p;
}

TEST(FileStore, ReadingRefusesAFileLargerThanTheLimitUnread) {
    TempDir dir;
    const std::string path = dir.File("big");
    WriteWholeFile(path, std::string(101, 'x'));
    EXPECT_EQ(ReadWholeFileIfExists(path, 101).value_or(""), std::string(101, 'x'));
    try {
        ReadWholeFileIfExists(path, 100);
        FAIL() << "no exception";
    } catch (const EFileStoreError &e) {
        EXPECT_NE(std::string(e.what()).find("101 bytes, more than the 100 allowed"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(ReadWholeFileIfExists(dir.File("missing"), 100));
}

} // namespace
