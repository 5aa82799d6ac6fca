#include "uHVServiceStatus.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ServiceStatusTest, CommandLinesSurviveQuotingAndSplitting) {
    const std::vector<std::vector<std::string>> cases = {
        {"/opt/varnel/VarnelRPro9Service"},
        {"/opt/Varnel Connector/VarnelRPro9Service", "-registryroot=/tmp/a b"},
        {"/opt/x", "say \"hi\"", "\"", ""},
        {"/opt/x", "tab\there", "plain"},
    };
    for (const auto &words : cases) {
        std::string line;
        for (const auto &word : words)
            line += (line.empty() ? "" : " ") + QuoteCommandArgument(word);
        SCOPED_TRACE(line);
        EXPECT_EQ(SplitCommandLine(line), words);
    }
}

TEST(ServiceStatusTest, StatusTextRoundTripsAndCutTextIsRejected) {
    TServiceStatus status;
    status.CurrentState = SERVICE_STOP_PENDING;
    status.CheckPoint = 3;
    status.WaitHint = 5000;
    status.AcceptStop = true;
    status.Pid = 4242;
    status.StartTime = 123456789012ULL;
    const std::string text = FormatServiceStatus(status);
    const auto parsed = ParseServiceStatus(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->CurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(parsed->CheckPoint, 3);
    EXPECT_EQ(parsed->WaitHint, 5000);
    EXPECT_TRUE(parsed->AcceptStop);
    EXPECT_FALSE(parsed->AcceptPause);
    EXPECT_EQ(parsed->Pid, 4242);
    EXPECT_EQ(parsed->StartTime, 123456789012ULL);
    // A file cut anywhere (a crash while it was written elsewhere, a full
    // disk) is never taken for a status.
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(ParseServiceStatus(text.substr(0, cut))) << cut;
    EXPECT_FALSE(ParseServiceStatus("state=9\ncheckpoint=0\nwaithint=0\naccepts=\npid=1\nstarttime=1\n"));
}

TEST(ServiceStatusTest, StartTimeTellsLiveProcessesFromEndedOnes) {
    EXPECT_TRUE(ProcessStartTime(static_cast<long>(::getpid())));
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Not reaped yet: a zombie counts as ended.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(ProcessStartTime(child));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(ProcessStartTime(child));
    EXPECT_FALSE(ProcessStartTime(0));
}

} // namespace
