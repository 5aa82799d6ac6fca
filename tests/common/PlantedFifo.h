// A FIFO planted where a program expects a file. Code that opens it without
// care blocks in open() (or in read()) for as long as nobody opens the other
// end; so that a test of such code fails instead of hanging, a helper
// thread opens and closes both ends every second, which releases any
// blocked opener and ends a blocked read with end-of-file. The FIFO is
// removed when the object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class PlantedFifo {
public:
    explicit PlantedFifo(std::string path) : FPath(std::move(path)) {
        ::signal(SIGPIPE, SIG_IGN); // a released writer must not end the test
        FCreated = ::mkfifo(FPath.c_str(), 0666) == 0;
        FThread = std::thread([this] {
            while (!FStop) {
                for (int i = 0; i < 10 && !FStop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const int r = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                const int w = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (w >= 0)
                    ::close(w);
                if (r >= 0)
                    ::close(r);
            }
        });
    }
    ~PlantedFifo() {
        FStop = true;
        FThread.join();
        ::unlink(FPath.c_str());
    }
    PlantedFifo(const PlantedFifo &) = delete;
    PlantedFifo &operator=(const PlantedFifo &) = delete;

    bool Created() const { return FCreated; }

private:
    std::string FPath;
    bool FCreated = false;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
