// The one way the programs open the files they keep beside themselves and in
// their data folder (settings, lock files, run history, registry files,
// tnsnames.ora, logs, batches, the archive, known hosts and certificates).
//
// Those folders may be writable by every member of the installation's group,
// so any of them could plant a symbolic link (to a file only root may write)
// or a FIFO (which blocks whoever opens or reads it) where a file is
// expected. Therefore:
//  - a final symbolic link is never followed (O_NOFOLLOW), except one that
//    sits in a folder nobody else can write (owned by root or by this
//    process's user, not writable by group or others), such as the links the
//    package installs in /opt: that one link is resolved and the file it
//    names is opened without following any further link;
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
