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

// VmHWM of this process in MB; ResetPeak starts a new peak from the current
// resident size.
inline double PeakMB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::string ShellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
