// Looks at the partner's folder the way a pick-up job would, from a thread
// of its own, for as long as an upload runs: every content that the batch's
// final name showed (in order, a content repeated in a row once; Absent
// where the name did not exist) and every other name that appeared in the folder.
//
// A throttle for the upload goes with it: an OnFTPWork handler that holds
// the upload to a byte rate, so that the watcher has time to look.
//
// Construct, upload, Stop (or let the destructor stop), then read.
#pragma once

#include "TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class PartnerWatcher {
public:
    static constexpr const char *Absent = "(no file)";

    // The first look is taken here, before any upload can start, so that
    // the names already in the folder are known however late the watching
    // thread gets to run.
    PartnerWatcher(std::string AFolder, std::string AName)
        : FFolder(std::move(AFolder)), FName(std::move(AName)) {
        Look();
        FThread = std::thread([this] { Watch(); });
    }
    ~PartnerWatcher() { Stop(); }
    PartnerWatcher(const PartnerWatcher &) = delete;
    PartnerWatcher &operator=(const PartnerWatcher &) = delete;

    void Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    std::vector<std::string> Contents() const {
        std::lock_guard lock(FLock);
        return FContents;
    }
    std::set<std::string> OtherNames() const {
        std::lock_guard lock(FLock);
        return FOtherNames;
    }

private:
    void Watch() {
        while (!FStop) {
            Look();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Look();
    }
    void Look() {
        std::error_code ec;
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(FFolder, ec))
            names.insert(entry.path().filename().string());
        std::ifstream in(FFolder + "/" + FName, std::ios::binary);
        const std::string content =
            in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
               : std::string(Absent);
        std::lock_guard lock(FLock);
        if (FContents.empty() || FContents.back() != content)
            FContents.push_back(content);
        if (!FLooked)
            FBefore = names;
        FLooked = true;
        for (const std::string &name : names)
            if (name != FName && !FBefore.count(name))
                FOtherNames.insert(name);
    }

    std::string FFolder;
    std::string FName;
    mutable std::mutex FLock;
    std::vector<std::string> FContents;
    std::set<std::string> FOtherNames;
    std::set<std::string> FBefore;
    bool FLooked = false;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Holds an upload to at most ABytesPerSecond: call with the bytes moved so
// far from the client's progress handler.
class UploadThrottle {
public:
    explicit UploadThrottle(std::int64_t ABytesPerSecond) : FRate(ABytesPerSecond) {}
    void operator()(std::int64_t ABytesSoFar) {
        const auto due = FStart + std::chrono::milliseconds(ABytesSoFar * 1000 / FRate);
        std::this_thread::sleep_until(due);
    }

private:
    std::int64_t FRate;
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
};
