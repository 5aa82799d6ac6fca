// What the service host tells systemd, read from a notification socket of
// the test's own: READY=1, the watchdog fed while the service thread comes
// back to its events and starved when it does not, the status text and the
// journal line of a run.
#include "uHVRegistry.h"
#include "uHVServiceHost.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct TMessage {
    Clock::time_point At;
    std::string Text;
};

// The test service run as systemd runs a notify-type unit with a watchdog
// of 400 ms (fed every 200 ms): NOTIFY_SOCKET, WATCHDOG_USEC, standard error
// (the journal) into a file. Collects the notifications for `seconds`,
// then stops the service with SIGTERM.
class SystemdSide {
public:
    SystemdSide(const std::string &mode, double seconds) {
        const std::string root = FDir.Path() + "registry";
        SetRegistryRoot(root);
        {
            TRegistry registry;
            EXPECT_TRUE(registry.OpenKey("SOFTWARE\\VarnelTest", true));
            registry.WriteString("Mode", mode);
        }
        SetRegistryRoot("");
        const std::string socketPath = FDir.Path() + "notify";
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        FErrors = FDir.Path() + "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int err = ::open(FErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            ::setenv("WATCHDOG_USEC", "400000", 1);
            ::unsetenv("WATCHDOG_PID");
            ::unsetenv("JOURNAL_STREAM");
            const std::string rootSwitch = "-registryroot=" + root;
            ::execl(TEST_SERVICE_PATH, TEST_SERVICE_PATH, rootSwitch.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (Clock::now() < end) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                FMessages.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
        }
        ::kill(pid, SIGKILL); // a stuck service thread would not end on SIGTERM
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fd);
    }

    // Time of READY=1, if it came.
    const TMessage *Ready() const {
        for (const TMessage &m : FMessages)
            if (m.Text == "READY=1")
                return &m;
        return nullptr;
    }
    int WatchdogFeedsAfter(Clock::time_point from) const {
        int count = 0;
        for (const TMessage &m : FMessages)
            count += m.At >= from && m.Text == "WATCHDOG=1";
        return count;
    }
    std::vector<std::string> Statuses() const {
        std::vector<std::string> statuses;
        for (const TMessage &m : FMessages)
            if (m.Text.rfind("STATUS=", 0) == 0)
                statuses.push_back(m.Text.substr(7));
        return statuses;
    }
    std::string Journal() const { return ReadWholeFile(FErrors); }

private:
    TempDir FDir;
    std::string FErrors;
    std::vector<TMessage> FMessages;
};

TEST(ServiceHostSystemd, TheWatchdogIsFedWhileTheServiceThreadRunsItsEvents) {
    const SystemdSide side("normal", 4);
    const TMessage *ready = side.Ready();
    ASSERT_NE(ready, nullptr);
    // Every 200 ms; a second after READY, over the next two seconds, at the
    // very least a few (generous for a loaded machine).
    EXPECT_GE(side.WatchdogFeedsAfter(ready->At + std::chrono::seconds(1)), 2);
}

TEST(ServiceHostSystemd, AServiceThreadThatNoLongerRunsItsEventsStarvesTheWatchdog) {
    const SystemdSide side("stuckexecute", 3);
    const TMessage *ready = side.Ready();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(side.WatchdogFeedsAfter(ready->At + std::chrono::seconds(1)), 0);
}

TEST(ServiceHostSystemd, ARunGivesTheStatusTextAndOneJournalLine) {
    const SystemdSide side("reportrun", 2);
    ASSERT_NE(side.Ready(), nullptr);
    const std::vector<std::string> statuses = side.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(),
              "Last run END delivered: 3 items, 120 bytes in 0.5 s; next run NEXT");
    const std::string journal = side.Journal();
    const std::string line = "<6>Run delivered: 3 items, 120 bytes in 0.5 s; next run NEXT\n";
    EXPECT_NE(journal.find(line), std::string::npos) << journal;
    EXPECT_EQ(journal.find(line), journal.rfind(line)) << "one line per run: " << journal;
}

} // namespace
