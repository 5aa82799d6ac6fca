// The journal echo of WARNING and ERROR lines, seen from outside: a real
// program (JournalWriter.cpp) logs one line of each kind with systemd's
// environment variables set or not, its standard error going to a file.
#include "LogTestSupport.h"

#include "uHVJournal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TRun {
    std::string Stderr;
    std::vector<std::string> LogLines; // without their timestamps
};

enum class TStream { Absent, OfStandardError, OfAnotherFile };

// Runs the writer with JOURNAL_STREAM as `stream` says and NOTIFY_SOCKET as
// `notify` (std::nullopt: unset); everything else of the environment is ours.
TRun RunWriter(TStream stream, const std::optional<std::string> &notify) {
    TempDir dir;
    const std::string errPath = dir.File("stderr");
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(err, 0);
    struct stat st {};
    ::fstat(err, &st);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("JOURNAL_STREAM=", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0)
            env.push_back(entry);
    }
    if (stream != TStream::Absent) {
        const auto ino = stream == TStream::OfStandardError ? st.st_ino : st.st_ino + 1;
        env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(ino));
    }
    if (notify)
        env.push_back("NOTIFY_SOCKET=" + *notify);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logDir = dir.Path() + "logs/";
    std::filesystem::create_directories(logDir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err, STDERR_FILENO);
        char *const argv[] = {const_cast<char *>(JOURNAL_WRITER_PATH),
                              const_cast<char *>(logDir.c_str()), nullptr};
        ::execve(JOURNAL_WRITER_PATH, argv, envp.data());
        ::_exit(127);
    }
    ::close(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    TRun run;
    run.Stderr = ReadWholeFile(errPath);
    for (const auto &entry : std::filesystem::directory_iterator(logDir))
        for (const std::string &line : ReadLogLines(entry.path().string()))
            run.LogLines.push_back(line.size() > 26 ? line.substr(26) : line);
    return run;
}

// The log file's line (without its timestamp) that holds `text`.
std::string LogLineWith(const TRun &run, const std::string &text) {
    for (const std::string &line : run.LogLines)
        if (line.find(text) != std::string::npos)
            return line;
    return "<no line with " + text + ">";
}

TEST(JournalEcho, UnderSystemdWarningsAndErrorsAlsoGoToStandardErrorWithTheirPriority) {
    const struct {
        const char *Name;
        TStream Stream;
        std::optional<std::string> Notify;
        bool Echoed;
    } cases[] = {
        {"journal stream is standard error", TStream::OfStandardError, std::nullopt, true},
        {"notify socket", TStream::Absent, "/run/systemd/notify", true},
        {"both", TStream::OfStandardError, "/run/systemd/notify", true},
        {"journal stream of another file", TStream::OfAnotherFile, std::nullopt, false},
        {"neither", TStream::Absent, std::nullopt, false},
    };
    const TRun plain = RunWriter(TStream::Absent, std::nullopt);
    ASSERT_FALSE(plain.LogLines.empty());
    // The journal gets the log's own line text, one entry per line (a line
    // end inside a message does not split it).
    const std::string warning = LogLineWith(plain, "| a warning line");
    const std::string error = LogLineWith(plain, "| an error line");
    EXPECT_EQ(warning.rfind(" WARNING |Journal.Test ", 0), 0u) << warning;
    EXPECT_EQ(error.rfind(" ERROR   |Journal.Test ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    const std::string echoed = "<4>" + warning + "\n<3>" + error + "\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const TRun run = RunWriter(c.Stream, c.Notify);
        EXPECT_EQ(run.Stderr, c.Echoed ? echoed : "");
        // The log file is the same either way.
        EXPECT_EQ(run.LogLines, plain.LogLines);
    }
}

// The writer's own warning about lines it had to drop goes to the journal
// too. A file where the log folder should be keeps the log from opening
// (also for root), so the queue fills and lines are dropped.
class JournalDroppedLines : public LogDirFixture {};

TEST_F(JournalDroppedLines, TheCountOfDroppedLinesReachesTheJournal) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    SetJournalEchoForTesting(true);
    const std::string blocked = FDir.File("blocked");
    WriteWholeFile(blocked, "");
    SetLogDir(blocked + "/");
    TLogThread::SetFullQueueStallLimit(std::chrono::milliseconds(50));
    {
        THVLogger logger("Dropped", false);
        logger.StartLogging();
        const auto until = std::chrono::steady_clock::now() + Generous;
        while (logger.LastError().rfind("EFOpenError: ", 0) != 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        logger.SetQueueLimit(logger.QueueSize());
        for (int i = 0; i < 20; ++i)
            logger.info(1, "lost " + std::to_string(i), "Q");
        std::filesystem::remove(blocked);
        std::filesystem::create_directory(blocked);
        logger.SetQueueLimit(100000);
        logger.info(0, "after", "Q");
        EXPECT_TRUE(logger.WaitUntilWritten(Generous));
        logger.EndLogging();
    }
    SetJournalEchoForTesting(std::nullopt);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("<4> WARNING \\|Logging +\\| 20 log lines were dropped")))
        << text;
    // INFO lines never go there.
    EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

} // namespace
