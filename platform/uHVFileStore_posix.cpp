#include "uHVFileStore.h"

#include <cerrno>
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

} // namespace

std::optional<std::string> ReadWholeFileIfExists(const std::string &path) {
    const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        RaiseFileError("Cannot open", path, errno);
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
        text.append(buffer, static_cast<size_t>(n));
    }
    CloseQuietly(fd);
    return text;
}

void ReplaceFileAtomically(const std::string &path, const std::string &text, unsigned mode) {
    std::string temp = path + ".XXXXXX";
    std::vector<char> pattern(temp.begin(), temp.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        RaiseFileError("Cannot create a temporary file for", path, errno);
    temp = pattern.data();
    int err = 0;
    if (!WriteAll(fd, text.data(), text.size()))
        err = errno;
    else if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        err = errno;
    else if (::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        RaiseFileError("Cannot write", path, err);
    }
    // Make the rename itself durable; a failure here loses nothing already
    // visible to other processes, so it is not reported.
    const int dirFd = OpenRetrying(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

TFileLock::TFileLock(std::string path) : FPath(std::move(path)) {}

TFileLock::~TFileLock() { CloseQuietly(FHandle); }

void TFileLock::Open() {
    if (FHandle >= 0)
        return;
    FHandle = OpenRetrying(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A reader without write permission may still take a shared lock.
    if (FHandle < 0 && (errno == EACCES || errno == EROFS))
        FHandle = OpenRetrying(FPath.c_str(), O_RDONLY | O_CLOEXEC);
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
