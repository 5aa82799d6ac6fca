// Logger throughput: lines per second from LogMessage at level 9 into the
// day's log file, from 1 and from 4 threads, and the same lines through
// spdlog's asynchronous file logger. Each rate runs from the first call
// until the last line is in the file.
//
//   bench_logger [lines]        (default 1000000 per run)

#include "uHVLogging.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern + "/";
}

long CountLines(const std::string &dir) {
    long lines = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line))
            ++lines;
    }
    return lines;
}

// The message text of one line, the same for both loggers.
int Message(char *buf, std::size_t size, int thread, long i) {
    return std::snprintf(buf, size, "ScanInventory record %ld of thread %d, UPC 0012345678905",
                         i, thread);
}

double RunVarnel(int threads, long lines) {
    const std::string dir = MakeTempDir();
    SetLogDir(dir);
    ApplyLogLevel(9);
    InitLogging("BenchVarnel", false);
    GlobalLogger()->WaitUntilWritten(std::chrono::minutes(1)); // header out of the way
    const long header = CountLines(dir);

    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, threads, lines] {
            char buf[128];
            for (long i = t; i < lines; i += threads) {
                int n = Message(buf, sizeof buf, t, i);
                LogMessage(9, std::string_view(buf, static_cast<std::size_t>(n)), LogTagInfo,
                           "Connector.ScanInventory");
            }
        });
    for (auto &w : workers)
        w.join();
    GlobalLogger()->WaitUntilWritten(std::chrono::minutes(10));
    const auto t1 = Clock::now();
    DoneLogging();

    const long written = CountLines(dir) - header;
    std::filesystem::remove_all(dir);
    if (written != lines)
        std::fprintf(stderr, "varnel: %ld of %ld lines in the file\n", written, lines);
    return static_cast<double>(lines) / std::chrono::duration<double>(t1 - t0).count();
}

double RunSpdlog(int threads, long lines) {
    const std::string dir = MakeTempDir();
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", dir + "spdlog.log");
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e | %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, threads, lines, &logger] {
            char buf[128];
            for (long i = t; i < lines; i += threads) {
                int n = Message(buf, sizeof buf, t, i);
                // The same line as ours: tag, bar, area column of 50, bar.
                logger->info("{}|{:<50}| {}", LogTagInfo, "Connector.ScanInventory",
                             std::string_view(buf, static_cast<std::size_t>(n)));
            }
        });
    for (auto &w : workers)
        w.join();
    logger.reset();
    spdlog::shutdown(); // drains the queue, joins the pool, closes the file
    const auto t1 = Clock::now();

    const long written = CountLines(dir);
    std::filesystem::remove_all(dir);
    if (written != lines)
        std::fprintf(stderr, "spdlog: %ld of %ld lines in the file\n", written, lines);
    return static_cast<double>(lines) / std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main(int argc, char **argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::printf("%ld lines per run, rates in lines per second\n", lines);
    std::printf("%-8s %14s %14s %8s\n", "threads", "varnel", "spdlog async", "ratio");
    for (int threads : {1, 4}) {
        double ours = RunVarnel(threads, lines);
        double theirs = RunSpdlog(threads, lines);
        std::printf("%-8d %14.0f %14.0f %8.2f\n", threads, ours, theirs, ours / theirs);
        std::fflush(stdout);
    }
    return 0;
}
