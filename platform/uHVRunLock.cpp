#include "uHVRunLock.h"

#include "uHVFileStore.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t RunLockMode = 0660;

[[noreturn]] void RaiseLockError(const std::string &what, const std::string &path, int err) {
    throw EFileStoreError(what + " \"" + path + "\": " + SysErrorMessage(err));
}

int OpenAt(const TSafeEntry &at, int flags, mode_t mode = 0) {
    int fd;
    do {
        // O_NONBLOCK: a FIFO planted under the name never blocks the open
        // (the lock only ever flocks the descriptor; TryAcquire refuses
        // anything but a regular file).
        fd = ::openat(at.Folder.Handle(), at.Name.c_str(),
                      flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the lock file, creating it when missing. The creator sets the mode
// itself, as the umask would otherwise take the group's write permission.
// The batch folder is reached without following a link others could have
// planted on its path (util/uHVSafeFile).
int OpenLockFile(const std::string &path) {
    const TSafeEntry at = LocateSafely(path);
    int fd = OpenAt(at, O_RDWR | O_CREAT | O_EXCL, RunLockMode);
    if (fd >= 0) {
        ::fchmod(fd, RunLockMode); // best effort: the lock works without it
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = OpenAt(at, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = OpenAt(at, O_RDONLY);
    return fd;
}

} // namespace

TRunLock::TRunLock(std::string batchDir) {
    while (batchDir.size() > 1 && batchDir.back() == '/')
        batchDir.pop_back();
    FPath = batchDir + "/run.lock";
}

TRunLock::~TRunLock() { Release(); }

bool TRunLock::TryAcquire() {
    if (FHandle >= 0)
        return true;
    const int fd = OpenLockFile(FPath);
    if (fd < 0)
        RaiseLockError("Cannot open the run lock", FPath, errno);
    // A fifo or device planted under the name is no lock file.
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err != 0) {
        ::close(fd);
        RaiseLockError("Cannot use the run lock", FPath, err);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return false;
        RaiseLockError("Cannot lock", FPath, err);
    }
    FHandle = fd;
    return true;
}

void TRunLock::Release() {
    if (FHandle < 0)
        return;
    // Closing the only descriptor of this open file drops the lock.
    ::close(FHandle);
    FHandle = -1;
}
