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
std::atomic<bool> GTerminal{false};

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

// One journal line: the priority, the text with CR and LF made blanks, a
// line end.
std::string PrioritisedLine(const char *APriority, std::string_view ALine) {
    std::string line = APriority;
    const std::size_t start = line.size();
    line.append(ALine);
    for (std::size_t i = start; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    line += '\n';
    return line;
}

// The line as the journal gets it (see EchoToJournal); "" for the tags
// that are not echoed.
std::string JournalLine(std::string_view AType, std::string_view ALine) {
    const char *priority = AType == LogTagWarning ? "<4>" : AType == LogTagError ? "<3>" : nullptr;
    return priority ? PrioritisedLine(priority, ALine) : std::string();
}

void WriteStandardError(const std::string &ALine) {
    std::size_t done = 0;
    while (done < ALine.size()) {
        const ssize_t n = ::write(STDERR_FILENO, ALine.data() + done, ALine.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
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

void SetLogEchoToTerminal(bool AEnabled) { GTerminal.store(AEnabled, std::memory_order_release); }

void EchoToJournal(std::string_view AType, std::string_view ALine) {
    try {
        if (JournalEchoEnabled()) {
            WriteStandardError(JournalLine(AType, ALine));
        } else if (GTerminal.load(std::memory_order_acquire)) {
            std::string line(ALine);
            line += '\n';
            WriteStandardError(line);
        }
    } catch (...) {
    }
}

void JournalInfo(std::string_view ALine) {
    if (!JournalEchoEnabled())
        return;
    try {
        WriteStandardError(PrioritisedLine("<6>", ALine));
    } catch (...) {
    }
}
