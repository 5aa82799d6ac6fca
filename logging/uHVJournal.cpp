#include "uHVJournal.h"

#include "uHVLogging.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// -1 not decided yet, 0 off, 1 on.
std::atomic<int> GEnabled{-1};

// JOURNAL_STREAM is "<device>:<inode>" in decimal.
bool StandardErrorIsJournal(const char *AStream) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    const std::string expected =
        std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
        std::to_string(static_cast<unsigned long long>(st.st_ino));
    return expected == AStream;
}

bool EnvironmentSaysSystemd() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream && *stream && StandardErrorIsJournal(stream))
        return true;
    const char *notify = std::getenv("NOTIFY_SOCKET");
    return notify && *notify;
}

// The line as the journal gets it (see EchoToJournal); "" for the tags
// that are not echoed.
std::string JournalLine(std::string_view AType, std::string_view ALine) {
    const char *priority = AType == LogTagWarning ? "<4>" : AType == LogTagError ? "<3>" : nullptr;
    if (!priority)
        return {};
    std::string line = priority;
    line.append(ALine);
    for (std::size_t i = 3; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    line += '\n';
    return line;
}

bool JournalEchoEnabled() {
    int enabled = GEnabled.load(std::memory_order_acquire);
    if (enabled < 0) {
        enabled = EnvironmentSaysSystemd() ? 1 : 0;
        GEnabled.store(enabled, std::memory_order_release);
    }
    return enabled == 1;
}

} // namespace

void SetJournalEchoForTesting(std::optional<bool> AEnabled) {
    GEnabled.store(AEnabled ? (*AEnabled ? 1 : 0) : -1, std::memory_order_release);
}

void EchoToJournal(std::string_view AType, std::string_view ALine) {
    if (!JournalEchoEnabled())
        return;
    try {
        const std::string line = JournalLine(AType, ALine);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
    }
}
