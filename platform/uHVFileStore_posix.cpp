#include "uHVFileStore.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseFileError(const std::string &what, const std::string &path, int err) {
    throw EFileStoreError(what + " \"" + path + "\": " + SysErrorMessage(err), err);
}

void CloseQuietly(int fd) {
    if (fd >= 0)
        ::close(fd); // not retried: on Linux the descriptor is gone after EINTR
}

bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Gives the open file `owner` and `group` (-1: keep) where they differ from
// what it has; false with errno set when the caller may not.
bool GiveOwnership(int fd, uid_t owner, gid_t group) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (owner == st.st_uid)
        owner = static_cast<uid_t>(-1);
    if (group == st.st_gid)
        group = static_cast<gid_t>(-1);
    if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1))
        return true;
    return ::fchown(fd, owner, group) == 0;
}

// Whether some member of the file's group may do what others may not, that
// is whether the group matters at all.
bool GroupHasMoreAccessThanOthers(mode_t mode) {
    return ((mode >> 3) & 07 & ~mode) != 0;
}

} // namespace

std::optional<std::string> ReadWholeFileIfExists(const std::string &path) {
    constexpr std::size_t DefaultLimit = 64u << 20;
    return ReadSafeFileIfExists(path, DefaultLimit);
}

std::optional<std::string> ReadWholeFileIfExists(const std::string &path, std::size_t maxSize) {
    return ReadSafeFileIfExists(path, maxSize);
}

void ReplaceFileAtomically(const std::string &path, const std::string &text, unsigned mode) {
    // The folder of the file `path` leads to, reached without following a
    // link others could have planted; everything below happens relative to
    // it, so nothing can move the write elsewhere half-way.
    const TSafeEntry target = LocateTargetSafely(path);
    const int dir = target.Folder.Handle();
    // What the new file must carry: the existing file's owner, group and
    // mode, or for a first save the caller's mode and the folder's group.
    struct stat existing {};
    const bool replacing = ::fstatat(dir, target.Name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!replacing && errno != ENOENT)
        RaiseFileError("Cannot write", path, errno);
    // Only a regular file is replaced: a link left here is one nobody may
    // follow (see SafeFileTarget), and what it names is never touched.
    if (replacing && !S_ISREG(existing.st_mode))
        throw EFileStoreError("Cannot write \"" + path + "\": " +
                              (S_ISLNK(existing.st_mode)
                                   ? "it is a symbolic link in a folder others can write"
                                   : "it is not a regular file"));
    mode_t newMode = static_cast<mode_t>(mode) & 07777;
    uid_t newOwner = static_cast<uid_t>(-1);
    gid_t newGroup = static_cast<gid_t>(-1);
    if (replacing) {
        newMode = existing.st_mode & 07777;
        newGroup = existing.st_gid;
        if (::geteuid() == 0)
            newOwner = existing.st_uid;
    } else {
        struct stat folder {};
        if (::fstat(dir, &folder) == 0)
            newGroup = folder.st_gid;
    }

    // A new name beside the file, created exclusively (never through a link).
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        static std::atomic<unsigned> counter{0};
        temp = target.Name + "." + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        do
            fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        RaiseFileError("Cannot create a temporary file for", path, errno);
    int err = 0;
    std::string what = "Cannot write";
    if (!WriteAll(fd, text.data(), text.size())) {
        err = errno;
    } else if (!GiveOwnership(fd, newOwner, newGroup)) {
        // Without the group, the members who share the file would lose it;
        // a first save has nobody to lose, so it keeps the caller's group.
        if (replacing && GroupHasMoreAccessThanOthers(newMode)) {
            err = errno;
            what = "Cannot keep the group (" + std::to_string(newGroup) + ") of";
        }
    }
    // The mode after the owner: changing the owner clears set-id bits.
    if (err == 0 && ::fchmod(fd, newMode) != 0)
        err = errno;
    else if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, target.Name.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        RaiseFileError(what, path, err);
    }
    // Make the rename itself durable; a failure here loses nothing already
    // visible to other processes, so it is not reported.
    const int dirFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        CloseQuietly(dirFd);
    }
}

bool RemoveFileIfExists(const std::string &path) { return RemoveSafely(path); }

void ForceDirectories(const std::string &dir, unsigned mode) {
    if (!dir.empty())
        ForceFolderSafely(dir, mode);
}

bool DirectoryWritable(const std::string &dir) {
    std::string probe = dir;
    while (!probe.empty()) {
        if (::access(probe.c_str(), F_OK) == 0)
            return ::access(probe.c_str(), W_OK | X_OK) == 0;
        if (probe == "/")
            return false;
        probe = DirectoryOf(probe);
    }
    return false;
}

TFileLock::TFileLock(std::string path, unsigned createMode)
    : FPath(std::move(path)), FCreateMode(createMode) {}

TFileLock::~TFileLock() { CloseQuietly(FHandle); }

void TFileLock::Open() {
    if (FHandle >= 0)
        return;
    // A link is followed only from a folder nobody else can write (and no
    // folder on the way through one others could plant); an exclusive
    // create never follows one.
    const TSafeEntry real = LocateTargetSafely(FPath);
    do
        FHandle = ::openat(real.Folder.Handle(), real.Name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(FCreateMode));
    while (FHandle < 0 && errno == EINTR);
    if (FHandle >= 0) {
        // Created here: the mode without the umask, and the folder's group,
        // so that everyone who shares the folder can open it. Both are best
        // effort; a lock file that only some can open still locks for them.
        struct stat folder {};
        if (::fstat(real.Folder.Handle(), &folder) == 0)
            GiveOwnership(FHandle, static_cast<uid_t>(-1), folder.st_gid);
        ::fchmod(FHandle, static_cast<mode_t>(FCreateMode));
        return;
    }
    if (errno != EEXIST && errno != EACCES && errno != EROFS)
        RaiseFileError("Cannot open the lock file", FPath, errno);
    try {
        FHandle = TSafeFile::Open(FPath, O_RDWR).Release();
    } catch (const EFileStoreError &e) {
        // A reader without write permission may still take a shared lock.
        if (e.Error() != EACCES && e.Error() != EROFS)
            throw EFileStoreError("Cannot open the lock file: " + std::string(e.what()), e.Error());
        FHandle = TSafeFile::Open(FPath, O_RDONLY).Release();
    }
}

void TFileLock::Lock(TMode mode) {
    Open();
    int rc;
    do {
        rc = ::flock(FHandle, mode == Exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        RaiseFileError("Cannot lock", FPath, errno);
    FLocked = true;
}

bool TFileLock::TryLock(TMode mode) {
    Open();
    int rc;
    do {
        rc = ::flock(FHandle, (mode == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        RaiseFileError("Cannot lock", FPath, errno);
    }
    FLocked = true;
    return true;
}

bool TFileLock::LockWithin(TMode mode, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (TryLock(mode))
            return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

void TFileLock::Unlock() {
    if (FLocked && FHandle >= 0)
        ::flock(FHandle, LOCK_UN);
    FLocked = false;
}
