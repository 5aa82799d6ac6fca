// One run per installation at a time: an exclusive flock(2) on
// "<batchDir>/run.lock". The service's run and the configurator's Push Last
// take it before they open the batch and hold it until they are done with
// it, so no batch is ever written by two runs at once or sent while a run
// writes it.
//
// The lock file is created with mode 0660 (the service account and the
// members of its group share it) and never removed; a lock file that is a
// symbolic link is refused. A descriptor opened for reading is enough for
// flock, so a user who may only read the file can still take the lock. The
// kernel drops the lock when the holder's process ends, also after a crash.
//
// Each object opens its own descriptor: two objects exclude each other even
// within one process. An object is used by one thread at a time.
#pragma once

#include <string>

class TRunLock {
public:
    // `batchDir` must exist when the lock is taken; nothing is opened here.
    explicit TRunLock(std::string batchDir);
    // Releases the lock when it is held.
    ~TRunLock();
    TRunLock(const TRunLock &) = delete;
    TRunLock &operator=(const TRunLock &) = delete;

    // Takes the lock without waiting: false at once when another holder
    // has it, true when it is now held (also when this object held it
    // already). Raises EFileStoreError, naming the lock file, when the file
    // cannot be opened or locked (missing folder, permissions, a symbolic
    // link in its place).
    bool TryAcquire();
    // Gives the lock up (closes the descriptor); harmless when not held.
    void Release();
    bool Held() const { return FHandle >= 0; }

    // "<batchDir>/run.lock".
    const std::string &Path() const { return FPath; }

private:
    std::string FPath;
    int FHandle = -1;
};
