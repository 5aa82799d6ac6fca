// varnel_demo_db: builds a demo root (see uVarnelDemoDb.h).
//
//   varnel_demo_db --root DIR [--seed N] [--subsidiaries N] [--stores N]
//                  [--items N] [--no-local-upc] [--build-version TEXT]
#include "uVarnelDemoDb.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// Prints the syntax and returns 2, which main returns for every argument error.
int Usage() {
    std::fprintf(stderr,
                 "usage: varnel_demo_db --root DIR [--seed N] [--subsidiaries N] [--stores N]\n"
                 "                      [--items N] [--no-local-upc] [--build-version TEXT]\n");
    return 2;
}

// Accepts only text that strtoll consumes entirely as base 10 and that lies within lo..hi. errno
// catches overflow, and *end rejects trailing characters such as 12x; out is left untouched on
// failure.
bool ParseCount(const char *text, long long lo, long long hi, long long &out) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || !end || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    TDemoOptions options;
    std::string root;
    // Each option that takes a value consumes the next argument with ++i. An unknown option, a
    // missing value or a number out of range all end in the usage message with exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        long long v = 0;
        if (arg == "--root" && hasValue)
            root = argv[++i];
        else if (arg == "--seed" && hasValue && ParseCount(argv[++i], 0, INT64_MAX, v))
            options.Seed = static_cast<std::uint64_t>(v);
        else if (arg == "--subsidiaries" && hasValue && ParseCount(argv[++i], 1, 999, v))
            options.Subsidiaries = static_cast<int>(v);
        else if (arg == "--stores" && hasValue && ParseCount(argv[++i], 1, 998, v))
            options.Stores = static_cast<int>(v);
        else if (arg == "--items" && hasValue && ParseCount(argv[++i], 1, 50000000, v))
            options.Items = static_cast<int>(v);
        else if (arg == "--no-local-upc")
            options.LocalUPC = false;
        else if (arg == "--build-version" && hasValue)
            options.BuildVersion = argv[++i];
        else
            return Usage();
    }
    // --root is the only required option; every other setting keeps its TDemoOptions default.
    if (root.empty())
        return Usage();
    try {
        // The steady clock keeps the elapsed seconds unaffected by changes to the wall clock.
        const auto start = std::chrono::steady_clock::now();
        WriteDemoRoot(root, options);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Demo root %s: %d subsidiaries x %d stores, %d items, seed %llu (%.1f s)\n"
                    "  registry root: %s/registry\n",
                    root.c_str(), options.Subsidiaries, options.Stores, options.Items,
                    static_cast<unsigned long long>(options.Seed), secs, root.c_str());
        return 0;
    } catch (const std::exception &e) {
        // Any failure while building the root is reported with its message and exit code 1.
        std::fprintf(stderr, "varnel_demo_db: %s\n", e.what());
        return 1;
    }
}
