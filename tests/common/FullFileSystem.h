// A small tmpfs mounted on a fresh directory and filled up, so that every
// further write fails with "No space left on device", as on a full disk.
// Mounting needs root: Available() is false without it (the test skips).
// The mount is undone (and the directory removed) when the object goes,
// also after a failed assertion.
#pragma once

#include "TempDir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

class FullFileSystem {
public:
    // A file system of `kib` KiB; new files still fit (tmpfs counts no
    // blocks for them), their data does not.
    explicit FullFileSystem(std::size_t kib = 64) {
        if (::geteuid() != 0)
            return;
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("tmpfs", FDir.Path().c_str(), "tmpfs", 0, options.c_str()) != 0)
            return;
        FMounted = true;
        Fill();
    }
    // Takes every free byte (again).
    void Fill() {
        const std::string filler = FDir.File("filler");
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char block[4096] = {};
            while (::write(fd, block, sizeof block) > 0) {
            }
            while (::write(fd, block, 1) > 0) {
            }
            ::close(fd);
        }
    }
    // Gives the space taken by Fill back.
    void Empty() { ::unlink(FDir.File("filler").c_str()); }
    ~FullFileSystem() {
        if (FMounted)
            ::umount2(FDir.Path().c_str(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem &) = delete;
    FullFileSystem &operator=(const FullFileSystem &) = delete;

    bool Available() const { return FMounted; }
    // The mounted directory, with a trailing "/".
    std::string Path() const { return FDir.Path(); }
    std::string File(const std::string &name) const { return FDir.File(name); }

private:
    TempDir FDir;
    bool FMounted = false;
};
