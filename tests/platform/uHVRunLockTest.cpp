#include "uHVRunLock.h"

#include "TempDir.h"
#include "uHVFileStore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that runs `body` and reports its result (one byte) on a
// pipe, then waits for the parent's byte before it ends.
class ChildProcess {
public:
    template <typename Body> explicit ChildProcess(Body body) {
        if (::pipe(FToParent) != 0 || ::pipe(FToChild) != 0)
            throw std::runtime_error("pipe failed");
        FPid = ::fork();
        if (FPid == 0) {
            char result = 0;
            try {
                result = body() ? 1 : 0;
            } catch (...) {
                result = 2;
            }
            [[maybe_unused]] ssize_t n = ::write(FToParent[1], &result, 1);
            char c;
            n = ::read(FToChild[0], &c, 1);
            ::_exit(0);
        }
    }
    ~ChildProcess() { Finish(); }

    // The child's result: 1 true, 0 false, 2 it raised.
    int Result() {
        char c = -1;
        return ::read(FToParent[0], &c, 1) == 1 ? c : -1;
    }
    void Finish() {
        if (FPid <= 0)
            return;
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(FToChild[1], &c, 1);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
        for (int fd : {FToParent[0], FToParent[1], FToChild[0], FToChild[1]})
            ::close(fd);
    }

private:
    pid_t FPid = -1;
    int FToParent[2] = {-1, -1};
    int FToChild[2] = {-1, -1};
};

TEST(RunLockTest, OneHolderAtATimeUntilReleasedOrItsProcessEnds) {
    TempDir dir;
    {
        ChildProcess child([&] {
            static TRunLock lock(dir.Path());
            return lock.TryAcquire();
        });
        ASSERT_EQ(child.Result(), 1);
        TRunLock lock(dir.Path());
        EXPECT_FALSE(lock.TryAcquire());
        EXPECT_FALSE(lock.Held());
        child.Finish(); // the kernel drops the ended process's lock
        EXPECT_TRUE(lock.TryAcquire());
        EXPECT_TRUE(lock.Held());
    }
    // Two objects of one process exclude each other too.
    TRunLock first(dir.Path());
    TRunLock second(dir.Path());
    ASSERT_TRUE(first.TryAcquire());
    EXPECT_FALSE(second.TryAcquire());
    first.Release();
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(second.TryAcquire());
    {
        TRunLock scoped(dir.Path());
        second.Release();
        ASSERT_TRUE(scoped.TryAcquire());
    }
    EXPECT_TRUE(first.TryAcquire()) << "the destructor releases the lock";
}

TEST(RunLockTest, LockFileIsSharedWithTheGroupAndNeverALink) {
    TempDir dir;
    const mode_t old = ::umask(022);
    {
        TRunLock lock(dir.Path());
        ASSERT_TRUE(lock.TryAcquire());
        EXPECT_EQ(lock.Path(), dir.File("run.lock"));
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("run.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    TempDir planted;
    const std::string victim = planted.File("victim");
    WriteWholeFile(victim, "keep");
    std::filesystem::create_symlink(victim, planted.File("run.lock"));
    TRunLock linked(planted.Path());
    EXPECT_THROW(linked.TryAcquire(), EFileStoreError);
    EXPECT_FALSE(linked.Held());
    EXPECT_EQ(ReadWholeFile(victim), "keep");

    TRunLock missing(dir.File("no-such-folder"));
    EXPECT_THROW(missing.TryAcquire(), EFileStoreError);
}

TEST(RunLockTest, AReadOnlyLockFileStillLocks) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    TempDir dir;
    const uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    {
        TRunLock lock(dir.Path());
        ASSERT_TRUE(lock.TryAcquire());
    }
    const std::string file = dir.File("run.lock");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ChildProcess child([&] {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            throw std::runtime_error("setuid failed");
        static TRunLock lock(dir.Path());
        return lock.TryAcquire();
    });
    ASSERT_EQ(child.Result(), 1);
    TRunLock mine(dir.Path());
    EXPECT_FALSE(mine.TryAcquire());
}

} // namespace
