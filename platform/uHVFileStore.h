// File primitives shared by the registry store and the service state files:
// whole-file reads, atomic replacement and an advisory lock that works both
// between processes and between threads of one process.
//
// Every function may be called from any thread. Failures raise
// EFileStoreError whose message names the file and gives the system's
// error text.
#pragma once

#include "uHVExceptions.h"

#include <optional>
#include <string>

class EFileStoreError : public Exception {
public:
    using Exception::Exception;
};

// The whole content of `path`, or std::nullopt when the file does not exist.
// Raises EFileStoreError for any other failure (permissions, I/O error).
std::optional<std::string> ReadWholeFileIfExists(const std::string &path);

// Replaces `path` with `text`: writes a temporary file in the same
// directory, flushes it to disk, gives it `mode` and renames it over
// `path`, so a reader sees either the old or the new content, never a mix.
// The directory must exist.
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

    // Opens (creating with mode 0644 when missing and allowed) `path`.
    explicit TFileLock(std::string path);
    ~TFileLock();
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

    // Blocks until the lock is held. Raises EFileStoreError on failure.
    void Lock(TMode mode);
    // Returns false at once when another holder has it.
    bool TryLock(TMode mode);
    void Unlock();
    bool Locked() const { return FLocked; }
    const std::string &Path() const { return FPath; }

private:
    void Open();
    std::string FPath;
    int FHandle = -1;
    bool FLocked = false;
};
