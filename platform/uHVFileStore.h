// File primitives shared by the registry store and the service state files:
// whole-file reads, atomic replacement and an advisory lock that works both
// between processes and between threads of one process.
//
// Every function may be called from any thread. Failures raise
// EFileStoreError whose message names the file and gives the system's
// error text.
#pragma once

#include "uHVSafeFile.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// The whole content of `path`, or std::nullopt when the file does not exist,
// opened and read as util/uHVSafeFile says (no link followed where others
// could plant one, a regular file only). A file larger than `maxSize` bytes
// (64 MiB without a limit given) is refused with EFileStoreError, saying
// so, before any of it is read. Raises EFileStoreError for any other
// failure (permissions, I/O error, refusal).
std::optional<std::string> ReadWholeFileIfExists(const std::string &path);
std::optional<std::string> ReadWholeFileIfExists(const std::string &path, std::size_t maxSize);

// Replaces `path` with `text`: writes a temporary file in the folder of the
// file `path` leads to (SafeFileTarget: a link is followed only from a folder
// nobody else can write, and stays a link), flushes it to disk and renames it
// over that file, so a reader sees either the old or the new content, never
// a mix. What stands there must be a regular file or nothing: a link or a
// special file is refused with EFileStoreError and left alone.
// The new file keeps the group and mode of the file it replaces (and, for
// root, its owner). A file made by the first save gets `mode` (umask not
// applied) and the group of its folder when the caller may give it that
// group. A save that would take access away from the existing file's group
// (the caller may not give the new file that group) is refused with
// EFileStoreError and leaves the file as it was. The folder must exist.
void ReplaceFileAtomically(const std::string &path, const std::string &text, unsigned mode);

// Removes `path`; a missing file is not an error. Returns whether a file
// was removed.
bool RemoveFileIfExists(const std::string &path);

// Creates `dir` and its missing parents with `mode` (before umask).
void ForceDirectories(const std::string &dir, unsigned mode);

// True when the calling process may create and replace files in `dir`
// (the directory, or its nearest existing ancestor, is writable).
bool DirectoryWritable(const std::string &dir);

// An flock(2) lock on a lock file. Each object opens its own descriptor,
// so two objects exclude each other even within one process. The lock is
// released by Unlock, by the destructor, or by the kernel when the process
// ends (also after a crash).
class TFileLock {
public:
    enum TMode { Shared, Exclusive };

    // Opens `path` at the first Lock as util/uHVSafeFile says (a link only
    // from a folder nobody else can write; a regular file only), creating it
    // when missing and allowed:
    // with `createMode` (umask not applied) and the group of its folder when
    // the caller may give it that group. A file that can only be read is
    // opened read-only (flock works on it all the same).
    explicit TFileLock(std::string path, unsigned createMode = 0644);
    ~TFileLock();
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

    // Blocks until the lock is held. Raises EFileStoreError on failure.
    void Lock(TMode mode);
    // Returns false at once when another holder has it.
    bool TryLock(TMode mode);
    // Waits at most `limit` for the lock (looking again every 50 ms);
    // false when another holder kept it all that time.
    bool LockWithin(TMode mode, std::chrono::milliseconds limit);
    void Unlock();
    bool Locked() const { return FLocked; }
    const std::string &Path() const { return FPath; }

private:
    void Open();
    std::string FPath;
    unsigned FCreateMode;
    int FHandle = -1;
    bool FLocked = false;
};
