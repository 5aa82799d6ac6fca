// Reading log files back in tests: each line split at its columns,
//   "yyyy-mm-dd hh:nn:ss.zzz | " tag "|" area (50) "| " message
#pragma once

#include "TempDir.h"
#include "uHVGeneral.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

struct TLogLine {
    std::string Tag;     // " ERROR   ", " INFO    ", ...
    std::string Area;    // trimmed
    std::string Message; // as written
};

inline bool operator==(const TLogLine &a, const TLogLine &b) {
    return a.Tag == b.Tag && a.Area == b.Area && a.Message == b.Message;
}

inline void PrintTo(const TLogLine &l, std::ostream *os) {
    *os << "{" << l.Tag << "|" << l.Area << "| " << l.Message << "}";
}

// The lines of one log file; lines too short to carry a message are left out.
inline std::vector<TLogLine> ReadLogLines(const std::string &path) {
    constexpr std::size_t TagAt = 26, AreaAt = TagAt + 10, MsgAt = AreaAt + 52;
    const std::string all = ReadWholeFile(path);
    std::vector<TLogLine> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find("\r\n", start);
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(start, end - start);
        start = end + 2;
        if (line.size() >= MsgAt)
            lines.push_back({line.substr(TagAt, 9), Trim(line.substr(AreaAt, 50)),
                             line.substr(MsgAt)});
    }
    return lines;
}

// The lines of every log file in `dir`, files in name order (oldest day first).
inline std::vector<TLogLine> ReadLogDirLines(const std::string &dir) {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<TLogLine> lines;
    for (const auto &file : files) {
        auto more = ReadLogLines(file);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}
