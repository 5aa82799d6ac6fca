/*
 * Opens and reads files through folder handles from the safe path walk, so no folder on the way is
 * reached through a link someone else could have placed. OpenChecked locates the entry with
 * LocateSafely and opens its last component with O_NOFOLLOW. It follows at most one link, and only
 * when TrustedLinkText vouches for the link's folder; the result must be a regular file. TSafeFile
 * owns the descriptor until Release hands it over. ReadAll, ReadTail and WriteAll loop over the
 * system calls, retry on EINTR and turn failures into EFileStoreError carrying errno.
 */
#include "uHVSafeFile.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A refusal is a rule being kept, not a system failure, so its error code is 0 and the reason
// alone is passed on for callers that show it.
[[noreturn]] void Refuse(const std::string &path, const std::string &why) {
    throw EFileStoreError("Cannot open \"" + path + "\": " + why, 0, why);
}

// Carries errno both as the code callers test (ENOENT, for instance) and as the text of the
// reason.
[[noreturn]] void RaiseSystemError(const std::string &what, const std::string &path, int err) {
    throw EFileStoreError(what + " \"" + path + "\": " + SysErrorMessage(err), err,
                          SysErrorMessage(err));
}

// Where the link `text` found at `path` leads, as a path for messages and
// callers (a relative link taken from the link's folder).
std::string LinkTargetPath(const std::string &path, const std::string &text) {
    // An absolute link text replaces the path; a relative one is joined to the link's folder, so
    // "/srv/a.conf" linking to "b/c" gives "/srv/b/c".
    if (text[0] == '/')
        return text;
    const std::string dir = DirectoryOf(path);
    // The root folder already ends in a slash, so "/x" linking to "y" gives "/y", not "//y".
    return (dir == "/" ? dir : dir + "/") + text;
}

} // namespace

// Works by text alone: "a" gives ".", "/a" gives "/", "a/b/c" gives "a/b".
std::string DirectoryOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Names the file an open would reach: the link's target when the last component is a link in a
// folder that only root or this user can write, otherwise the path itself.
std::string SafeFileTarget(const std::string &path) {
    try {
        const std::optional<std::string> next = TrustedLinkText(LocateSafely(path));
        return next ? LinkTargetPath(path, *next) : path;
    } catch (const EFileStoreError &) {
        return path; // opened without following, so the refusal names it
    }
}

TSafeFile::~TSafeFile() {
    if (FHandle >= 0)
        ::close(FHandle); // not retried: on Linux the descriptor is gone after EINTR
}

// The moved-from file is left holding -1, so its destructor closes nothing and the descriptor
// keeps a single owner.
TSafeFile::TSafeFile(TSafeFile &&other) noexcept
    : FPath(std::move(other.FPath)), FHandle(std::exchange(other.FHandle, -1)) {}

TSafeFile &TSafeFile::operator=(TSafeFile &&other) noexcept {
    // Self-assignment is skipped so that it cannot close the descriptor it is about to keep;
    // otherwise the handle held before is closed first.
    if (this != &other) {
        if (FHandle >= 0)
            ::close(FHandle);
        FPath = std::move(other.FPath);
        FHandle = std::exchange(other.FHandle, -1);
    }
    return *this;
}

std::optional<TSafeFile> TSafeFile::OpenIfExists(const std::string &path, int flags,
                                                 TLinks links) {
    // O_CREAT is dropped so that a missing file yields nullopt instead of being made.
    return OpenChecked(path, flags & ~O_CREAT, 0, true, links);
}

TSafeFile TSafeFile::Open(const std::string &path, int flags, unsigned mode, TLinks links) {
    // With missingOk false, OpenChecked throws rather than returning an empty optional, so the
    // dereference always has a value.
    return std::move(*OpenChecked(path, flags, mode, false, links));
}

std::optional<TSafeFile> TSafeFile::OpenChecked(const std::string &path, int flags, unsigned mode,
                                                bool missingOk, TLinks links) {
    // Every folder on the way is reached without following a link others
    // could have planted; the last component as the caller allows.
    TSafeEntry entry;
    try {
        // A missing folder on the way also ends in ENOENT, so OpenIfExists returns empty when the
        // folder is absent too.
        entry = LocateSafely(path);
    } catch (const EFileStoreError &e) {
        if (e.Error() == ENOENT && missingOk)
            return std::nullopt;
        throw;
    }
    const auto openIn = [&](const TSafeEntry &at) {
        int fd;
        // O_NOFOLLOW makes a final link fail with ELOOP instead of being followed, and O_NONBLOCK
        // keeps a FIFO or device from stalling the open. O_CLOEXEC and O_NOCTTY keep the
        // descriptor out of child processes and from becoming a controlling terminal.
        do
            fd = ::openat(at.Folder.Handle(), at.Name.c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode));
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    const auto isLink = [](const TSafeEntry &at) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW inspects the entry itself, telling a final link apart from other
        // causes of ELOOP.
        return ::fstatat(at.Folder.Handle(), at.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISLNK(st.st_mode);
    };
    int fd = openIn(entry);
    // Only an ELOOP whose entry really is a link enters this branch; every other failure falls
    // through to the error handling below.
    if (fd < 0 && errno == ELOOP && isLink(entry)) {
        if (links == NeverFollow)
            Refuse(path, "it is a symbolic link");
        const std::optional<std::string> text = TrustedLinkText(entry);
        if (!text)
            Refuse(path, "it is a symbolic link in a folder others can write");
        // One link, from a folder nobody else can write: the file it names
        // is opened without following another.
        const std::string target = LinkTargetPath(path, *text);
        // LocateTargetSafely reads the link again and walks its target's folders the same careful
        // way; target above only names it in messages.
        TSafeEntry linked = LocateTargetSafely(path);
        fd = openIn(linked);
        // A second link is refused rather than followed, so a chain cannot lead from a trusted
        // folder into one others control.
        if (fd < 0 && errno == ELOOP && isLink(linked))
            Refuse(path, "the file its link names (\"" + target + "\") is itself a symbolic link");
        entry = std::move(linked);
    }
    if (fd < 0) {
        const int err = errno;
        // This also covers a trusted link whose target does not exist.
        if (err == ENOENT && missingOk)
            return std::nullopt;
        // A FIFO without a reader refuses a non-blocking writer.
        if (err == ENXIO)
            Refuse(path, "it is not a regular file");
        RaiseSystemError("Cannot open", path, err);
    }
    TSafeFile file;
    // The descriptor is owned by file from here, so each throw below closes it through the
    // destructor.
    file.FPath = path;
    file.FHandle = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        RaiseSystemError("Cannot open", path, errno);
    // A folder is reported as the system error EISDIR; any other kind that is not a regular file
    // is refused.
    if (S_ISDIR(st.st_mode))
        RaiseSystemError("Cannot open", path, EISDIR);
    if (!S_ISREG(st.st_mode))
        Refuse(path, "it is not a regular file");
    // A regular file never blocks; the flag goes so that the descriptor
    // behaves as any other file's.
    const int status = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the flag simply stays set.
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return file;
}

// The caller owns the descriptor afterwards; this object will no longer close it.
int TSafeFile::Release() { return std::exchange(FHandle, -1); }

std::uint64_t TSafeFile::Size() const {
    // Asks the open descriptor, so the size is that of the file reached, not of whatever the path
    // names now.
    struct stat st {};
    if (::fstat(FHandle, &st) != 0)
        RaiseSystemError("Cannot read", FPath, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string TSafeFile::ReadAll(std::size_t maxSize) {
    const auto tooLarge = [this, maxSize](std::uint64_t size) {
        throw EFileStoreError("Cannot read \"" + FPath + "\": the file holds " +
                              std::to_string(size) + " bytes, more than the " +
                              std::to_string(maxSize) + " allowed");
    };
    const std::uint64_t size = Size();
    // A file that is too large is refused before any of it is read; reserve then sizes the string
    // once.
    if (size > maxSize)
        tooLarge(size);
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(FHandle, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseSystemError("Cannot read", FPath, errno);
        }
        if (n == 0)
            break;
        // A file that grows while it is read (or reports no size, as files
        // under /proc do) is cut off at the limit as well.
        if (text.size() + static_cast<std::size_t>(n) > maxSize)
            tooLarge(text.size() + static_cast<std::size_t>(n));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string TSafeFile::ReadTail(std::size_t maxBytes, bool *cut) {
    const std::uint64_t size = Size();
    // Only the last maxBytes are read: a 10000-byte file with maxBytes 4096 is read from offset
    // 5904, and cut is set.
    const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
    if (cut)
        *cut = start > 0;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // pread at explicit offsets leaves the descriptor's own position untouched.
        const ssize_t n = ::pread(FHandle, text.data() + done, text.size() - done,
                                  static_cast<off_t>(start + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseSystemError("Cannot read", FPath, errno);
        }
        if (n == 0)
            break; // cut short by someone else meanwhile
        done += static_cast<std::size_t>(n);
    }
    // Shrinks the result to what was actually read when the file got shorter meanwhile.
    text.resize(done);
    return text;
}

void TSafeFile::WriteAll(const std::string &data) {
    const char *p = data.data();
    std::size_t left = data.size();
    // write may take fewer bytes than asked; the loop resumes after them until all are out.
    while (left > 0) {
        const ssize_t n = ::write(FHandle, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseSystemError("Cannot write", FPath, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A missing file or folder gives nullopt; any other failure, a refusal included, throws.
std::optional<std::string> ReadSafeFileIfExists(const std::string &path, std::size_t maxSize) {
    auto file = TSafeFile::OpenIfExists(path, O_RDONLY);
    if (!file)
        return std::nullopt;
    return file->ReadAll(maxSize);
}
