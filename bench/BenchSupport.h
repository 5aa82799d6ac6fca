// Small helpers shared by the benchmarks: wall time, peak resident memory
// and shell quoting for the programs they compare against.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

using BenchClock = std::chrono::steady_clock;

inline double Seconds(BenchClock::time_point from) {
    return std::chrono::duration<double>(BenchClock::now() - from).count();
}

// A value in kB of /proc/self/status ("RssAnon:", "VmHWM:"), or of the
// status file of the process `pid`, in MB; -1 when the field is missing.
inline double StatusMB(const std::string &field, const std::string &pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size(), field) == 0)
            return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
    return -1;
}

// VmHWM of this process in MB; ResetPeak starts a new peak from the current
// resident size.
inline double PeakMB() { return StatusMB("VmHWM:"); }
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::string ShellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
