// Paths walked one component at a time, following a link only where nobody
// but root and this process's user could have put it (see uHVSafeFile.h).
#include "uHVSafeFile.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// At most this many links on one path, as the kernel's own limit.
constexpr int MaxLinks = 40;

// Names the whole path and keeps errno as the code callers test, ENOENT above all.
[[noreturn]] void RaiseWalkError(const std::string &path, int err) {
    throw EFileStoreError("Cannot open \"" + path + "\": " + SysErrorMessage(err), err,
                          SysErrorMessage(err));
}

// Code 0 keeps a refusal from ever being mistaken for a missing file.
[[noreturn]] void RefuseLink(const std::string &path, const std::string &link) {
    const std::string why = "\"" + link + "\" on its path is a symbolic link in a folder others can write";
    throw EFileStoreError("Cannot open \"" + path + "\": " + why, 0, why);
}

// Owned by root or by the effective user.
bool Ours(const struct stat &st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Such an owner, and no write bit for group or others; the owner's own write bit does not matter.
bool OnlyOursToWrite(const struct stat &st) { return OnlyOursToChange(st.st_uid, st.st_mode); }

// Whether nobody else can remove or rename `entry` in `folder`: the folder
// is only ours to write, or it is sticky (as /tmp) and both are ours.
bool EntryFixed(const struct stat &folder, const struct stat &entry) {
    return OnlyOursToWrite(folder) || ((folder.st_mode & S_ISVTX) != 0 && Ours(folder) && Ours(entry));
}

int OpenRetrying(int dir, const char *name, int flags, mode_t mode = 0) {
    int fd;
    // Every handle the walk opens is close-on-exec, and opens interrupted by a signal are retried.
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Splits on slashes and drops empty and "." parts but keeps "..", so "/a//./b/.." gives a, b,
// "..". A deque lets a link's target be pushed in front of what is left.
std::deque<std::string> Components(const std::string &path) {
    std::deque<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > pos) {
            std::string part = path.substr(pos, end - pos);
            if (part != ".")
                parts.push_back(std::move(part));
        }
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

std::string Joined(const std::string &dir, const std::string &name) {
    // Builds display paths: "" with "x" gives "x", "/" with "x" gives "/x", "a" with "x" gives
    // "a/x".
    if (dir.empty() || dir == "/")
        return dir + name;
    return dir + "/" + name;
}

std::string ReadLinkAt(int dir, const std::string &name, const std::string &shown) {
    // readlinkat neither ends the text with a NUL nor reports a cut. A result that fills the
    // buffer may therefore be cut short and is refused as too long, as is an empty link.
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0)
        RaiseWalkError(shown, errno);
    if (n == 0 || static_cast<std::size_t>(n) >= target.size())
        RaiseWalkError(shown, ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

} // namespace

// The walk itself: a friend of TSafeFolder, which it fills.
struct TSafeWalk {
    // Walks `path` from `start` (an open folder; nullptr: "/" for an absolute
    // path, the current folder for a relative one). `create`: missing folders
    // are made with `mode`. `shown` names the whole path in messages.
    static TSafeFolder Walk(const TSafeFolder *start, const std::string &path, bool create,
                            unsigned mode, const std::string &shown) {
        // current holds the folder reached so far as an O_PATH handle. Its FPathOnlyOurs stays
        // true only while no folder or entry passed so far could be changed by others.
        TSafeFolder current;
        const auto restart = [&](bool absolute) {
            TSafeFolder root;
            if (!absolute && start) {
                // A duplicate, so the walk can close its own handles without closing the caller's
                // start folder; it inherits whether the start's path was only ours.
                root.FHandle = ::fcntl(start->FHandle, F_DUPFD_CLOEXEC, 0);
                root.FPath = start->FPath;
                root.FPathOnlyOurs = start->FPathOnlyOurs;
            } else {
                // O_PATH opens a folder for lookups only and needs no read permission on it.
                root.FHandle = OpenRetrying(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
                root.FPath = absolute ? "/" : ".";
            }
            if (root.FHandle < 0)
                RaiseWalkError(shown, errno);
            // A fresh "/" or current folder is judged by its own owner and mode.
            if (absolute || !start) {
                struct stat st {};
                root.FPathOnlyOurs = ::fstat(root.FHandle, &st) == 0 && OnlyOursToWrite(st);
            }
            current = std::move(root);
        };
        restart(!path.empty() && path[0] == '/');
        std::deque<std::string> parts = Components(path);
        int linksLeft = MaxLinks;
        // here is the stat of current, needed to judge whether a link or entry inside it can be
        // changed by others.
        struct stat here {};
        if (::fstat(current.FHandle, &here) != 0)
            RaiseWalkError(shown, errno);
        while (!parts.empty()) {
            const std::string part = std::move(parts.front());
            parts.pop_front();
            const std::string walked = Joined(current.FPath, part);
            bool created = false;
            // With O_NOFOLLOW, O_PATH opens a link itself rather than its target, so the fstat
            // below sees it as a link.
            int fd = OpenRetrying(current.FHandle, part.c_str(), O_PATH | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT && create) {
                // mkdirat takes only permission bits; special bits are set further down. EEXIST
                // means another process made the folder meanwhile, and the open below simply uses
                // it.
                if (::mkdirat(current.FHandle, part.c_str(), static_cast<mode_t>(mode & 0777)) == 0)
                    created = true;
                else if (errno != EEXIST)
                    throw EFileStoreError("Cannot create the directory \"" + walked + "\": " +
                                              SysErrorMessage(errno),
                                          errno, SysErrorMessage(errno));
                fd = OpenRetrying(current.FHandle, part.c_str(), O_PATH | O_NOFOLLOW);
            }
            if (fd < 0)
                RaiseWalkError(shown, errno);
            TSafeFolder next;
            next.FHandle = fd;
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                RaiseWalkError(shown, errno);
            if (S_ISLNK(st.st_mode)) {
                // A link is followed only from a folder that only root or this user can write, so
                // nobody else could have planted or swapped it.
                if (!OnlyOursToWrite(here))
                    RefuseLink(shown, walked);
                // The 41st link on one path is refused with ELOOP.
                if (--linksLeft < 0)
                    RaiseWalkError(shown, ELOOP);
                // An empty name with the link's own O_PATH handle reads that link.
                const std::string target = ReadLinkAt(fd, "", shown);
                std::deque<std::string> more = Components(target);
                // The target's parts go in front of the rest: at a/l/b with l linking to x/y the
                // remaining parts become x, y, b, and a relative target is walked from the current
                // folder.
                parts.insert(parts.begin(), more.begin(), more.end());
                // An absolute target restarts at "/". The path stays only ours only if it was so
                // before the link as well, and here is refreshed for the new folder.
                if (target[0] == '/') {
                    const bool before = current.FPathOnlyOurs;
                    restart(true);
                    current.FPathOnlyOurs = current.FPathOnlyOurs && before;
                    if (::fstat(current.FHandle, &here) != 0)
                        RaiseWalkError(shown, errno);
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode))
                RaiseWalkError(shown, ENOTDIR);
            if (created && (mode & 07000) != 0) {
                // The special bits on the folder this process just made,
                // keeping what the umask left of the others. Where a sandbox
                // forbids them the folder stays without.
                const int rw = OpenRetrying(current.FHandle, part.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (rw >= 0) {
                    ::fchmod(rw, (st.st_mode & 0777) | (mode & 07000));
                    ::close(rw);
                }
            }
            // Trust passes down only while each step holds: once an entry that others could move
            // or replace has been passed, everything below it counts as not only ours.
            next.FPathOnlyOurs = current.FPathOnlyOurs && EntryFixed(here, st);
            next.FPath = walked;
            current = std::move(next);
            here = st;
        }
        return current;
    }
};

bool OnlyOursToChange(unsigned owner, unsigned mode) {
    // Root or the effective user as owner, and neither group nor others may write.
    return (owner == 0 || owner == ::geteuid()) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

TSafeFolder::~TSafeFolder() {
    if (FHandle >= 0)
        ::close(FHandle);
}

TSafeFolder::TSafeFolder(TSafeFolder &&other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FPath(std::move(other.FPath)),
      FPathOnlyOurs(other.FPathOnlyOurs) {}

TSafeFolder &TSafeFolder::operator=(TSafeFolder &&other) noexcept {
    if (this != &other) {
        if (FHandle >= 0)
            ::close(FHandle);
        FHandle = std::exchange(other.FHandle, -1);
        FPath = std::move(other.FPath);
        FPathOnlyOurs = other.FPathOnlyOurs;
    }
    return *this;
}

bool TSafeFolder::OnlyOursToWrite() const {
    struct stat st {};
    // Judges the folder as it is now, by its handle, regardless of FPathOnlyOurs; a closed folder
    // counts as not ours.
    return FHandle >= 0 && ::fstat(FHandle, &st) == 0 && ::OnlyOursToWrite(st);
}

// A path through this process's descriptor table that reaches this folder even after it has been
// moved or renamed.
std::string TSafeFolder::ProcPath() const { return "/proc/self/fd/" + std::to_string(FHandle); }

TSafeFolder OpenFolderSafely(const std::string &dir) {
    // A missing folder ends in ENOENT here; ForceFolderSafely instead makes missing folders on the
    // way with mode.
    return TSafeWalk::Walk(nullptr, dir, false, 0, dir);
}

TSafeFolder ForceFolderSafely(const std::string &dir, unsigned mode) {
    return TSafeWalk::Walk(nullptr, dir, true, mode, dir);
}

namespace {

// `path` split into its folder and last component; refuses a path without
// a last component of its own ("/", "x/..").
std::pair<std::string, std::string> SplitLast(const std::string &path) {
    std::string trimmed = path;
    // Trailing slashes go first, so "a/b/" splits into "a" and "b"; a bare name gets "." as its
    // folder.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        RaiseWalkError(path, EINVAL);
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    return {std::move(dir), std::move(name)};
}

TSafeEntry LocateFrom(const TSafeFolder *start, const std::string &path, const std::string &shown) {
    // Only the folders are walked; the last component stays a name for the *at calls, so each
    // caller decides whether to follow it.
    auto [dir, name] = SplitLast(path);
    TSafeEntry entry;
    entry.Folder = TSafeWalk::Walk(start, dir, false, 0, shown);
    entry.Name = std::move(name);
    entry.Path = shown;
    return entry;
}

TSafeStat StatOf(const struct stat &st) {
    TSafeStat result;
    result.Regular = S_ISREG(st.st_mode);
    result.Directory = S_ISDIR(st.st_mode);
    result.Link = S_ISLNK(st.st_mode);
    result.Size = static_cast<std::uint64_t>(st.st_size);
    result.ModifiedSeconds = st.st_mtim.tv_sec;
    result.ModifiedNanoseconds = st.st_mtim.tv_nsec;
    result.Owner = st.st_uid;
    // Permission bits plus setuid, setgid and sticky, without the file type.
    result.Mode = st.st_mode & 07777;
    result.Links = st.st_nlink;
    return result;
}

} // namespace

TSafeEntry LocateSafely(const std::string &path) { return LocateFrom(nullptr, path, path); }

std::optional<std::string> TrustedLinkText(const TSafeEntry &entry) {
    struct stat st {};
    // Empty when the entry is missing, is not a link, or sits in a folder others could write; the
    // folder is judged now, not by how the walk reached it.
    if (::fstatat(entry.Folder.Handle(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode) || !entry.Folder.OnlyOursToWrite())
        return std::nullopt;
    return ReadLinkAt(entry.Folder.Handle(), entry.Name, entry.Path);
}

// Follows one trusted link: a relative target is walked from the link's own folder handle, an
// absolute one from "/". Its folders get the same checks, its last component is not followed, and
// messages still show the original path.
TSafeEntry LocateTargetSafely(const std::string &path) {
    TSafeEntry entry = LocateSafely(path);
    const std::optional<std::string> target = TrustedLinkText(entry);
    if (!target)
        return entry;
    const bool relative = (*target)[0] != '/';
    return LocateFrom(relative ? &entry.Folder : nullptr, *target, path);
}

std::optional<TSafeStat> StatSafely(const std::string &path) {
    TSafeEntry entry;
    try {
        // ENOENT, from a missing folder or a missing last entry, gives nullopt.
        entry = LocateSafely(path);
    } catch (const EFileStoreError &e) {
        if (e.Error() == ENOENT)
            return std::nullopt;
        throw;
    }
    struct stat st {};
    // The last component itself is examined, so a link is reported as a link.
    if (::fstatat(entry.Folder.Handle(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        RaiseWalkError(path, errno);
    }
    return StatOf(st);
}

std::vector<TSafeFolderEntry> ListFolderSafely(const std::string &dir) {
    const TSafeFolder folder = OpenFolderSafely(dir);
    // The walk's O_PATH handle cannot list entries, so "." reopens the same folder readable for
    // fdopendir.
    const int fd = OpenRetrying(folder.Handle(), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        RaiseWalkError(dir, errno);
    // From here closedir owns fd.
    std::unique_ptr<DIR, int (*)(DIR *)> stream(::fdopendir(fd), ::closedir);
    if (!stream) {
        const int err = errno;
        ::close(fd);
        RaiseWalkError(dir, err);
    }
    std::vector<TSafeFolderEntry> entries;
    // errno tells readdir's end from its failure: cleared before each call.
    for (;;) {
        errno = 0;
        const dirent *item = ::readdir(stream.get());
        if (!item)
            break;
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // Each entry is examined relative to the listed folder, with links reported as links.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        entries.push_back({name, StatOf(st)});
    }
    if (errno != 0)
        RaiseWalkError(dir, errno);
    return entries;
}

// True if removed, false if already missing; unlinkat without AT_REMOVEDIR does not remove a
// folder.
bool RemoveSafely(const std::string &path) {
    TSafeEntry entry;
    try {
        entry = LocateSafely(path);
    } catch (const EFileStoreError &e) {
        if (e.Error() == ENOENT)
            return false;
        throw;
    }
    if (::unlinkat(entry.Folder.Handle(), entry.Name.c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw EFileStoreError("Cannot remove \"" + path + "\": " + SysErrorMessage(errno), errno,
                          SysErrorMessage(errno));
}

bool RenameSafely(const std::string &from, const std::string &to, bool noReplace) {
    // Both names are located safely. With noReplace an existing target makes the call return false
    // instead of overwriting, and other failures also return false rather than throw.
    const TSafeEntry source = LocateSafely(from);
    const TSafeEntry target = LocateSafely(to);
    if (::renameat2(source.Folder.Handle(), source.Name.c_str(), target.Folder.Handle(),
                    target.Name.c_str(), noReplace ? RENAME_NOREPLACE : 0) == 0)
        return true;
    // Only EINVAL or ENOSYS under noReplace means the flag itself is unsupported, and only then
    // does the fallback below run.
    if (!noReplace || (errno != EINVAL && errno != ENOSYS))
        return false;
    // File systems without the no-replace rename: a hard link fails on an
    // existing target, then the old name goes.
    if (::linkat(source.Folder.Handle(), source.Name.c_str(), target.Folder.Handle(),
                 target.Name.c_str(), 0) != 0)
        return false;
    ::unlinkat(source.Folder.Handle(), source.Name.c_str(), 0);
    return true;
}

// False when anything already exists under that name, folder or not.
bool MakeFolderSafely(const std::string &dir, unsigned mode) {
    const TSafeEntry entry = LocateSafely(dir);
    if (::mkdirat(entry.Folder.Handle(), entry.Name.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
        if (errno == EEXIST)
            return false;
        throw EFileStoreError("Cannot create the directory \"" + dir + "\": " + SysErrorMessage(errno),
                              errno, SysErrorMessage(errno));
    }
    // The mode asked for, whatever the umask, on the folder just made.
    const int fd = OpenRetrying(entry.Folder.Handle(), entry.Name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        ::fchmod(fd, static_cast<mode_t>(mode & 07777));
        ::close(fd);
    }
    return true;
}
