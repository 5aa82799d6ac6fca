// The one way the programs open the files they keep beside themselves and in
// their data folder (settings, lock files, run history, registry files,
// tnsnames.ora, logs, batches, the archive, known hosts and certificates).
//
// Those folders may be writable by every member of the installation's group,
// so any of them could plant a symbolic link (to a file only root may write)
// or a FIFO (which blocks whoever opens or reads it) where a file is
// expected. Therefore:
//  - no component of the path is reached through a symbolic link, except a
//    link that sits in a folder nobody else can write (owned by root or by
//    this process's user, not writable by group or others), such as the
//    links the package installs in /opt (see "Paths walked" below); a final
//    link in such a folder is resolved once and the file it names is opened
//    without following any further link;
//  - the file is opened with O_NONBLOCK, so that a FIFO cannot block the
//    open, and must then be a regular file (fstat); only then does it read
//    and write as a normal, blocking file;
//  - reads are bounded: a file larger than the caller's limit is refused
//    (or, for the tail read, only its end is read).
// A refusal raises EFileStoreError whose message names the file and says
// why; nothing here can hang on what stands at a path.
//
// Every function may be called from any thread.
#pragma once

#include "uHVExceptions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A file could not be opened, read or written, or was refused; the message
// names the file. Error() is the system's error number, 0 for a refusal;
// Reason() the message's part after the file name.
class EFileStoreError : public Exception {
public:
    explicit EFileStoreError(const std::string &message, int error = 0, std::string reason = {})
        : Exception(message), FError(error), FReason(std::move(reason)) {}
    int Error() const { return FError; }
    const std::string &Reason() const { return FReason; }

private:
    int FError;
    std::string FReason;
};

// The folder part of `path` ("." without one, "/" for a file in the root).
std::string DirectoryOf(const std::string &path);

// ---------------------------------------------------------------------------
// Paths walked without following a link that others could have planted.
//
// Every function below reaches its file or folder one path component at a
// time from "/" (or from the current folder for a relative path), each
// component opened relative to the folder before it and without following a
// link (openat with O_NOFOLLOW). A symbolic link met on the way is followed
// only where it sits in a folder nobody but root and this process's user can
// write (such as the package's links in /opt); its target is walked by the
// same rule. A link anywhere else is refused with EFileStoreError naming the
// path and the link, so a member of a group that writes a folder can never
// lead a process of root's or of another account into a folder of their
// choosing, by any component of the path.

// An open folder (an O_PATH descriptor), closed on destruction.
class TSafeFolder {
public:
    TSafeFolder() = default;
    ~TSafeFolder();
    TSafeFolder(TSafeFolder &&other) noexcept;
    TSafeFolder &operator=(TSafeFolder &&other) noexcept;
    TSafeFolder(const TSafeFolder &) = delete;
    TSafeFolder &operator=(const TSafeFolder &) = delete;

    int Handle() const { return FHandle; }
    // The path as walked (links resolved), for messages.
    const std::string &Path() const { return FPath; }
    // Whether nobody but root and this process's user can create, rename or
    // remove entries in this folder.
    bool OnlyOursToWrite() const;
    // Whether, besides, no folder on the way here could have been changed by
    // anybody else (a sticky folder counts for entries of ours).
    bool PathOnlyOurs() const { return FPathOnlyOurs; }
    // "/proc/self/fd/<n>": names this very folder for calls that take only a
    // path (bind, connect, curl's options) while the object lives.
    std::string ProcPath() const;

private:
    friend struct TSafeWalk;
    int FHandle = -1;
    std::string FPath;
    bool FPathOnlyOurs = false;
};

// Whether a file or folder with `owner` and `mode` can be changed by nobody
// but root and this process's user: owned by one of them, not writable by
// group or others.
bool OnlyOursToChange(unsigned owner, unsigned mode);

// Opens the folder `dir` as above. Raises EFileStoreError naming `dir`.
TSafeFolder OpenFolderSafely(const std::string &dir);
// As OpenFolderSafely, creating each missing folder with `mode` (permission
// bits before the umask; set-group-ID and sticky bits are set on the folders
// it created, through their descriptors). Only missing folders are created:
// a sandbox that forbids the set-group-ID bit answers a mkdir carrying it
// with EPERM even where the folder exists.
TSafeFolder ForceFolderSafely(const std::string &dir, unsigned mode);

// The folder that holds `path`'s last component, opened as above, and that
// component's name.
struct TSafeEntry {
    TSafeFolder Folder;
    std::string Name;
    // The path as given, for messages.
    std::string Path;
};
TSafeEntry LocateSafely(const std::string &path);
// As LocateSafely; when the entry is a symbolic link in a folder nobody else
// can write, the entry that link names instead (one link; a relative link
// taken from the link's folder).
TSafeEntry LocateTargetSafely(const std::string &path);
// The text of the symbolic link at `entry` when it sits in a folder nobody
// else can write; std::nullopt for anything else.
std::optional<std::string> TrustedLinkText(const TSafeEntry &entry);

// What stands at `path` (its last component not followed), or std::nullopt
// when nothing does. Raises EFileStoreError for a refused path or another
// failure.
struct TSafeStat {
    bool Regular = false;
    bool Directory = false;
    bool Link = false;
    std::uint64_t Size = 0;
    std::int64_t ModifiedSeconds = 0; // since the Unix epoch
    std::int64_t ModifiedNanoseconds = 0;
    unsigned Owner = 0;
    unsigned Mode = 0;
    std::uint64_t Links = 0; // hard links
};
std::optional<TSafeStat> StatSafely(const std::string &path);

// The entries of the folder `dir` ("." and ".." left out), each as StatSafely
// gives it. Raises EFileStoreError.
struct TSafeFolderEntry {
    std::string Name;
    TSafeStat Stat;
};
std::vector<TSafeFolderEntry> ListFolderSafely(const std::string &dir);

// Removes the file (or link) at `path`; false when nothing is there.
bool RemoveSafely(const std::string &path);
// Renames `from` to `to` (both walked as above); with `noReplace` an existing
// `to` fails with EEXIST. False with errno set when the rename fails; raises
// EFileStoreError when a path is refused.
bool RenameSafely(const std::string &from, const std::string &to, bool noReplace);
// Creates the one folder `dir` with exactly `mode` (whatever the umask) when
// missing; its parent must exist. True when it made the folder. Raises
// EFileStoreError.
bool MakeFolderSafely(const std::string &dir, unsigned mode);

// Where `path` leads: the file a symbolic link at `path` names when the link
// sits in a folder nobody else can write (see above; one link only, a
// relative link taken from the link's folder), else `path` itself.
// Intermediate folders are taken as they are.
std::string SafeFileTarget(const std::string &path);

// An open regular file, closed on destruction.
class TSafeFile {
public:
    TSafeFile() = default;
    ~TSafeFile();
    TSafeFile(TSafeFile &&other) noexcept;
    TSafeFile &operator=(TSafeFile &&other) noexcept;
    TSafeFile(const TSafeFile &) = delete;
    TSafeFile &operator=(const TSafeFile &) = delete;

    // Whether a link in a folder nobody else can write may be followed
    // (files the package may install as links) or no link at all (log
    // files, which are never links).
    enum TLinks { FollowTrustedLink, NeverFollow };

    // Opens SafeFileTarget(path) with open(2) `flags` (O_RDONLY, O_WRONLY,
    // O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_APPEND; O_NOFOLLOW, O_NONBLOCK and
    // O_CLOEXEC are added) and `mode` for a created file (before umask).
    // Raises EFileStoreError naming `path`: a link where none may be
    // followed, anything but a regular file, or the system's error.
    static TSafeFile Open(const std::string &path, int flags, unsigned mode = 0644,
                          TLinks links = FollowTrustedLink);
    // As Open, but a missing file (no O_CREAT) gives std::nullopt.
    static std::optional<TSafeFile> OpenIfExists(const std::string &path, int flags,
                                                 TLinks links = FollowTrustedLink);

    int Handle() const { return FHandle; }
    // The path the caller gave.
    const std::string &Path() const { return FPath; }
    // Gives up ownership of the descriptor (the caller closes it).
    int Release();
    std::uint64_t Size() const;

    // The whole file from the current position; a file larger than
    // `maxSize` bytes (also one that grows past it while read) is refused
    // with EFileStoreError saying so.
    std::string ReadAll(std::size_t maxSize);
    // The last `maxBytes` bytes of the file at most (all of a smaller file);
    // `cut` tells whether anything before them was left unread.
    std::string ReadTail(std::size_t maxBytes, bool *cut = nullptr);
    // Writes all of `data`; raises EFileStoreError.
    void WriteAll(const std::string &data);

private:
    static std::optional<TSafeFile> OpenChecked(const std::string &path, int flags,
                                                unsigned mode, bool missingOk, TLinks links);
    std::string FPath;
    int FHandle = -1;
};

// The whole content of `path`, read as above, or std::nullopt when the file
// does not exist. Raises EFileStoreError for anything else.
std::optional<std::string> ReadSafeFileIfExists(const std::string &path, std::size_t maxSize);
