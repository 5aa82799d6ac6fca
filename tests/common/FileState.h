// What replacing a file changes (its inode, its modification time, its
// bytes), to tell a file left alone from one written again with the same
// content.
#pragma once

#include "TempDir.h"

#include <string>
#include <sys/stat.h>

struct TFileState {
    ino_t Inode = 0;
    timespec Modified{};
    std::string Bytes;
};

// The state of `path`; all empty when it cannot be read.
inline TFileState StateOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim, ReadWholeFile(path)};
}

// Same inode, same modification time, same bytes.
inline bool Untouched(const TFileState &a, const TFileState &b) {
    return a.Inode != 0 && a.Inode == b.Inode && a.Modified.tv_sec == b.Modified.tv_sec &&
           a.Modified.tv_nsec == b.Modified.tv_nsec && a.Bytes == b.Bytes;
}
