#include "uHVFileStore.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseFileError(const std::string &what, const std::string &path, int err) {
    throw EFileStoreError(what + " \"" + path + "\": " + SysErrorMessage(err));
}

std::string DirectoryOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int OpenRetrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
    return ReadWholeFileIfExists(path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> ReadWholeFileIfExists(const std::string &path, std::size_t maxSize) {
    const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        RaiseFileError("Cannot open", path, errno);
    }
    const auto tooLarge = [&path, maxSize](std::uint64_t size) {
        throw EFileStoreError("Cannot read \"" + path + "\": the file holds " +
                              std::to_string(size) + " bytes, more than the " +
                              std::to_string(maxSize) + " allowed");
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        CloseQuietly(fd);
        RaiseFileError("Cannot read", path, err);
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxSize) {
        CloseQuietly(fd);
        tooLarge(static_cast<std::uint64_t>(st.st_size));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            CloseQuietly(fd);
            RaiseFileError("Cannot read", path, err);
        }
        if (n == 0)
            break;
        // A file that grows while it is read (or has no size, like a pipe)
        // is cut off at the limit as well.
        if (text.size() + static_cast<std::size_t>(n) > maxSize) {
            CloseQuietly(fd);
            tooLarge(text.size() + static_cast<std::size_t>(n));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    CloseQuietly(fd);
    return text;
}

std::string ResolveFileLinks(const std::string &path) {
    // The same bound as the kernel's for one lookup.
    constexpr int MaxLinks = 40;
    std::string current = path;
    for (int hops = 0; hops <= MaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current; // a missing file is created here; other errors show when it is used
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n;
        for (;;) {
            n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0)
                RaiseFileError("Cannot read the link", current, errno);
            if (static_cast<std::size_t>(n) < target.size())
                break;
            target.resize(target.size() * 2); // the link changed since lstat
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.empty())
            RaiseFileError("Cannot read the link", current, ENOENT);
        if (next[0] != '/') {
            const std::string dir = DirectoryOf(current);
            next = (dir == "/" ? dir : dir + "/") + next;
        }
        current = std::move(next);
    }
    RaiseFileError("Cannot resolve", path, ELOOP);
}

void ReplaceFileAtomically(const std::string &path, const std::string &text, unsigned mode) {
    const std::string target = ResolveFileLinks(path);
    const std::string dir = DirectoryOf(target);
    // What the new file must carry: the existing file's owner, group and
    // mode, or for a first save the caller's mode and the folder's group.
    struct stat existing {};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    if (!replacing && errno != ENOENT)
        RaiseFileError("Cannot write", path, errno);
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
        if (::stat(dir.c_str(), &folder) == 0)
            newGroup = folder.st_gid;
    }

    std::string temp = target + ".XXXXXX";
    std::vector<char> pattern(temp.begin(), temp.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        RaiseFileError("Cannot create a temporary file for", path, errno);
    temp = pattern.data();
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
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        RaiseFileError(what, path, err);
    }
    // Make the rename itself durable; a failure here loses nothing already
    // visible to other processes, so it is not reported.
    const int dirFd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        CloseQuietly(dirFd);
    }
}

bool RemoveFileIfExists(const std::string &path) {
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    RaiseFileError("Cannot remove", path, errno);
}

void ForceDirectories(const std::string &dir, unsigned mode) {
    if (dir.empty())
        return;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        const size_t next = dir.find('/', pos + 1);
        partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/")
            continue;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            RaiseFileError("Cannot create the directory", partial, errno);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        RaiseFileError("Cannot create the directory", dir, errno);
    if (!S_ISDIR(st.st_mode))
        RaiseFileError("Cannot create the directory", dir, ENOTDIR);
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
    // A link is followed to the file it names (created there when missing).
    const std::string real = ResolveFileLinks(FPath);
    FHandle = OpenRetrying(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                           static_cast<mode_t>(FCreateMode));
    if (FHandle >= 0) {
        // Created here: the mode without the umask, and the folder's group,
        // so that everyone who shares the folder can open it. Both are best
        // effort; a lock file that only some can open still locks for them.
        struct stat folder {};
        if (::stat(DirectoryOf(real).c_str(), &folder) == 0)
            GiveOwnership(FHandle, static_cast<uid_t>(-1), folder.st_gid);
        ::fchmod(FHandle, static_cast<mode_t>(FCreateMode));
        return;
    }
    if (errno == EEXIST || errno == EACCES || errno == EROFS)
        FHandle = OpenRetrying(real.c_str(), O_RDWR | O_CLOEXEC);
    // A reader without write permission may still take a shared lock.
    if (FHandle < 0 && (errno == EACCES || errno == EROFS))
        FHandle = OpenRetrying(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (FHandle < 0)
        RaiseFileError("Cannot open the lock file", FPath, errno);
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

void TFileLock::Unlock() {
    if (FLocked && FHandle >= 0)
        ::flock(FHandle, LOCK_UN);
    FLocked = false;
}
