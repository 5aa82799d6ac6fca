// Helpers shared by the logging tests: reading a log file back as lines,
// and a fixture that points the log directory at a fresh temporary folder
// and fixes the clock.
#pragma once

#include "TempDir.h"
#include "uHVDateTime.h"
#include "uHVLogThread.h"
#include "uHVLogging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// The lines of a CR LF file; a missing file reads as no lines. A line end
// other than CR LF shows up as a stray "\r" or "\n" in a line.
inline std::vector<std::string> ReadLogLines(const std::string &path) {
    std::string all = ReadWholeFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(all.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The message part of a log line (after the area column), or the whole
// line when it does not have the shape.
inline std::string MessageOf(const std::string &line) {
    // 23 timestamp + 3 + 9 tag + 1 + 50 area + 2
    constexpr std::size_t At = 23 + 3 + 9 + 1 + 50 + 2;
    return line.size() >= At ? line.substr(At) : line;
}

inline constexpr std::chrono::seconds Generous{60};

class LogDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogDir(FDir.Path());
        SetTraceLogDir("");
        SetLogMachineInfo(false);
        SetKeepLogCount(30);
        SetDefaultQueueLimit(100000);
        SetDefaultFlushLimit(100);
        SetAreaWidth(50);
        ApplyLogLevel(1);
        ApplyLoggingEnabled(true);
        SetNowForTesting(EncodeDateTime(2024, 3, 5, 14, 7, 9, 123));
    }
    void TearDown() override {
        DoneLogging();
        SetNowForTesting(std::nullopt);
        TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(5000));
    }

    std::string LogFile(const std::string &module, const std::string &day = "20240305") const {
        return FDir.File(module + "_" + day + ".log");
    }

    TempDir FDir;
};
