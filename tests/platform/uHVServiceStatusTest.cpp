#include "uHVServiceStatus.h"

#include "TempDir.h"
#include "uHVFileStore.h"
#include "uHVRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ids that no account of the test machine needs to have: the kernel takes
// any id from root.
constexpr gid_t ControlGid = 61234;
constexpr gid_t OtherGid = 61235;
constexpr uid_t ServiceUid = 61236;
constexpr uid_t PeerUid = 61237;

struct TPeerCase {
    const char *What;
    uid_t ServerUid; // the effective user of the process that checks
    uid_t Uid;
    gid_t Gid;
    std::vector<gid_t> Groups; // supplementary groups of the peer
    bool Allowed;
};

// A child that takes the case's credentials and connects to `address`; the
// credentials are recorded by the kernel at connect time.
pid_t ConnectAs(const TPeerCase &c, const sockaddr_un &address, socklen_t length) {
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    if (::setgroups(c.Groups.size(), c.Groups.data()) != 0 || ::setresgid(c.Gid, c.Gid, c.Gid) != 0 ||
        ::setresuid(c.Uid, c.Uid, c.Uid) != 0)
        ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0)
        ::_exit(11);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
}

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
    status.NextRun = "2026-12-16T10:00:00+01:00";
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
    EXPECT_EQ(parsed->NextRun, "2026-12-16T10:00:00+01:00");
    // A status without a next run (a service that does not report one).
    const auto without =
        ParseServiceStatus("state=4\ncheckpoint=0\nwaithint=0\naccepts=stop\npid=1\nstarttime=1\n");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->NextRun, "");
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

// A run file of this process reads back whole; one of a process that has
// ended, a damaged one and none read as none; removing leaves another
// process's file alone.
TEST(ServiceStatusTest, ActivityFilesOfLiveProcessesOnly) {
    TempDir dir;
    SetRegistryRoot(dir.Path() + "registry");
    TServiceActivity written;
    written.Who = "console";
    written.Started = "2026-12-16T10:00:00.000+01:00";
    written.Step = "reading the rows\nof location 1.2";
    written.StepStarted = "2026-12-16T10:00:05.000+01:00";
    WriteServiceActivity("Svc", ServiceRunExtension, written);
    const std::optional<TServiceActivity> read = ReadServiceActivity("Svc", ServiceRunExtension);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Pid, static_cast<long>(::getpid()));
    EXPECT_EQ(read->Who, "console");
    EXPECT_EQ(read->Started, written.Started);
    EXPECT_EQ(read->Step, "reading the rows of location 1.2");
    EXPECT_EQ(read->StepStarted, written.StepStarted);
    EXPECT_FALSE(ReadServiceActivity("Svc", ServiceConsoleExtension));

    const std::string path = ServiceRunFile("Svc", ServiceRunExtension);
    const std::string text = FormatServiceActivity(*read);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    TServiceActivity ended = *read;
    ended.Pid = child;
    const struct {
        const char *What;
        std::string Text;
    } gone[] = {{"an ended process", FormatServiceActivity(ended)},
                {"cut before its last line", text.substr(0, text.rfind("starttime="))},
                {"cut inside a line", text.substr(0, text.size() - 1)},
                {"another start time", text.substr(0, text.rfind("starttime=")) + "starttime=1\n"}};
    for (const auto &c : gone) {
        SCOPED_TRACE(c.What);
        ReplaceFileAtomically(path, c.Text, 0644);
        EXPECT_FALSE(ReadServiceActivity("Svc", ServiceRunExtension));
    }
    // Another process's file stays; this process's goes.
    ReplaceFileAtomically(path, FormatServiceActivity(ended), 0644);
    RemoveServiceActivity("Svc", ServiceRunExtension);
    EXPECT_TRUE(std::filesystem::exists(path));
    WriteServiceActivity("Svc", ServiceRunExtension, written);
    RemoveServiceActivity("Svc", ServiceRunExtension);
    EXPECT_FALSE(std::filesystem::exists(path));
    SetRegistryRoot("");
}

TEST(ControlPeerTest, RootTheServiceAccountAndTheGroupMayControlNobodyElse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test connects under other user and group ids";
    SetServiceControlGroupForTesting(ControlGid);
    // An abstract socket: no file whose permissions would stop a peer first.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "varnel-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::vector<TPeerCase> cases = {
        {"root", 0, 0, 0, {}, true},
        {"outsider", 0, PeerUid, OtherGid, {OtherGid}, false},
        {"no groups at all", 0, PeerUid, OtherGid, {}, false},
        {"group as primary group", 0, PeerUid, ControlGid, {}, true},
        {"group as supplementary group", 0, PeerUid, OtherGid, {OtherGid, ControlGid}, true},
        {"group among many", 0, PeerUid, OtherGid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                                    27, 28, 29, 30, 31, 32, 33, ControlGid}, true},
        {"the service's own account", ServiceUid, ServiceUid, OtherGid, {}, true},
        {"root, to a service under its account", ServiceUid, 0, 0, {}, true},
        {"outsider, to a service under its account", ServiceUid, PeerUid, OtherGid, {}, false},
    };
    for (const TPeerCase &c : cases) {
        SCOPED_TRACE(c.What);
        const pid_t child = ConnectAs(c, address, length);
        ASSERT_GT(child, 0);
        pollfd entry{listener, POLLIN, 0};
        bool allowed = false;
        std::string peer;
        if (::poll(&entry, 1, 60000) == 1) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            EXPECT_GE(fd, 0);
            ASSERT_EQ(::seteuid(c.ServerUid), 0);
            allowed = ControlPeerAllowed(fd, peer);
            ASSERT_EQ(::seteuid(0), 0);
            ::close(fd);
        } else {
            ADD_FAILURE() << "the child did not connect";
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(allowed, c.Allowed);
        EXPECT_EQ(peer, "uid " + std::to_string(c.Uid));
    }
    ::close(listener);
    SetServiceControlGroupForTesting(std::nullopt);
}

} // namespace
