// TVarnelFTP against a real pyftpdlib server on 127.0.0.1 (FtpServer.h).
#include "FtpServer.h"
#include "LogLines.h"
#include "PartnerWatcher.h"
#include "TempDir.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVTextStream.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Long enough never to run out while a test lasts: a wait that should end
// on another limit and does not would hang the test, not pass it.
constexpr std::chrono::milliseconds Never = 1h;

// Builds a timeout set in the field order Connect, Reply, Accept, Data. Tests pass Never for every
// limit they do not mean to run out, so the limit under test is the one that ends the case.
TFTPTimeouts Limits(std::chrono::milliseconds AConnect, std::chrono::milliseconds AReply,
                    std::chrono::milliseconds AAccept, std::chrono::milliseconds AData) {
    TFTPTimeouts t;
    t.Connect = AConnect;
    t.Reply = AReply;
    t.Accept = AAccept;
    t.Data = AData;
    return t;
}

// Concatenates ATimes copies of AText after reserving the final size; zero times gives an empty
// string. Repeat("x\r\n", 400000), for example, yields 1,200,000 bytes.
std::string Repeat(const std::string &AText, int ATimes) {
    std::string result;
    result.reserve(AText.size() * static_cast<std::size_t>(ATimes));
    for (int i = 0; i < ATimes; ++i)
        result += AText;
    return result;
}

// CR LF to LF, as a Unix server stores ASCII uploads.
std::string UnixLines(const std::string &AText) {
    std::string result;
    result.reserve(AText.size());
    // A CR is dropped only when an LF follows it, so lone CRs and a CR at the very end are kept:
    // "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < AText.size(); ++i)
        if (!(AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n'))
            result += AText[i];
    return result;
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    // Binds port 0 so the kernel picks a free loopback port, reads the port back with getsockname,
    // then closes the socket without ever listening, so a connect to that port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

// A socket that listens and never accepts: the kernel completes the TCP
// handshake, and no greeting ever comes.
class SilentListener {
public:
    // Binds a kernel-chosen loopback port and listens with a backlog of 4 but never accepts. A
    // client's connect therefore succeeds, and only the client's own limit can end its wait for
    // the greeting.
    SilentListener() {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(FFd, 4), 0);
        EXPECT_EQ(getsockname(FFd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        FPort = ntohs(addr.sin_port);
    }
    // The port stays taken until this object is destroyed, so it must outlive the client's
    // Connect.
    ~SilentListener() { close(FFd); }
    int Port() const { return FPort; }

private:
    int FFd = -1;
    int FPort = 0;
};

// The events of a client as text, in the order they came; progress reports
// in a row count once ("work").
struct TEventTrace {
    // Each event as a line of text, in arrival order, with runs of progress reports folded into
    // one "work" entry.
    std::vector<std::string> Events;
    // The count of the latest progress report, -1 until one arrives. The event test expects it to
    // equal the whole batch size, so the counts are running totals.
    std::int64_t LastWork = -1;
    // Every progress report counts here, including those folded into a single "work" entry.
    int WorkReports = 0;

    // Replaces every handler of AClient with a recorder bound to this trace, so the trace must
    // outlive each client call that can fire an event. A test that sets a handler after Attach, as
    // the throwing observer does, replaces the recorder for that event.
    void Attach(TVarnelFTP &AClient) {
        AClient.OnConnected = [this](TVarnelFTP &) { Events.push_back("connected"); };
        AClient.OnDisconnected = [this](TVarnelFTP &) { Events.push_back("disconnected"); };
        AClient.OnAfterClientLogin = [this](TVarnelFTP &) { Events.push_back("after login"); };
        AClient.OnAfterPut = [this](TVarnelFTP &) { Events.push_back("after put"); };
        AClient.OnStatus = [this](TVarnelFTP &, const std::string &s) {
            Events.push_back("status: " + s);
        };
        AClient.OnWorkBegin = [this](TVarnelFTP &, TWorkMode m, std::int64_t n) {
            Events.push_back(std::string("work begin ") +
                             (m == TWorkMode::wmWrite ? "write " : "read ") + std::to_string(n));
        };
        AClient.OnWorkEnd = [this](TVarnelFTP &, TWorkMode m) {
            Events.push_back(std::string("work end ") +
                             (m == TWorkMode::wmWrite ? "write" : "read"));
        };
        AClient.OnFTPWork = [this](TVarnelFTP &, TWorkMode m, std::int64_t n) {
            // Every upload here only writes, so a read report fails the test at once. ASSERT is
            // allowed because the lambda returns void.
            ASSERT_EQ(m, TWorkMode::wmWrite);
            // A report straight after another adds no entry, so any number of reports shows as a
            // single "work" between begin and end.
            if (Events.empty() || Events.back() != "work")
                Events.push_back("work");
            LastWork = n;
            ++WorkReports;
        };
    }

    // A linear search for an exact event text anywhere in the trace.
    bool Has(const std::string &AEvent) const {
        return std::find(Events.begin(), Events.end(), AEvent) != Events.end();
    }
};

class FtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ConnectorSettings is global, and UseServer and many cases rewrite it. The copy taken
        // here is put back in TearDown, so no test sees another test's host or password.
        FSaved = ConnectorSettings;
        // Each test logs into its own temporary directory, which LogLines and AllLogText read
        // back.
        SetLogDir(FLogDir.Path());
        SetTraceLogDir("");
        SetLogMachineInfo(false);
        ApplyLogLevel(9);
        InitLogging("FtpTest", true);
    }
    void TearDown() override {
        // Logging ends before the settings are restored. LogLines or AllLogText may already have
        // ended it during the test.
        DoneLogging();
        ConnectorSettings = FSaved;
    }

    // Points the global settings at AServer: its host and port, its account and its password.
    static void UseServer(const FtpServer &AServer) {
        ConnectorSettings.FTPHost = AServer.HostPort();
        ConnectorSettings.FTPUserName = AServer.User();
        ConnectorSettings.FTPPassword = AServer.Password();
    }

    // A batch file written through the 8-bit text stream and left, as the
    // scan leaves it, positioned at its end.
    std::unique_ptr<TAnsiTextStream> WriteBatch(const std::string &APath,
                                                const std::string &ABytes) {
        // The parent folders are created first, since paths such as Batch/deep/M123.csv do not
        // exist in the fresh work directory.
        std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
        auto stream = std::make_unique<TAnsiTextStream>(
            std::make_unique<TFileStream>(APath, TFileMode::fmCreate));
        // An empty batch writes nothing and leaves an empty file, as the EmptyFileStaysEmpty case
        // needs.
        if (!ABytes.empty())
            stream->Write(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
        // The stream stays open and positioned at its end. The caller keeps it alive and hands it,
        // with the path, to TransmitBatch.
        return stream;
    }

    // Ends logging and returns every line of this unit and every ERROR line.
    std::vector<TLogLine> LogLines() {
        // Ending logging first puts every line on disk. The filter keeps ERROR lines of any area
        // because the generic exception line of a failed upload carries an empty area.
        DoneLogging();
        std::vector<TLogLine> result;
        for (const TLogLine &line : ReadLogDirLines(FLogDir.Path()))
            if (line.Tag == LogTagError || line.Area.rfind("TVarnelFTP", 0) == 0)
                result.push_back(line);
        return result;
    }

    std::string AllLogText() {
        DoneLogging();
        std::string all;
        // Concatenates every file in the log directory, whatever its area or tag, so a search for
        // the password covers everything that was logged.
        for (const auto &entry : std::filesystem::directory_iterator(FLogDir.Path()))
            all += ReadWholeFile(entry.path().string());
        return all;
    }

    // The log directory of this test.
    TempDir FLogDir;
    // Holds the local batch files.
    TempDir FWork;
    // The global settings as they were before the test.
    TConnectorSettings FSaved;
};

// --- host setting -----------------------------------------------------------

TEST(ParseFTPHost, SplitsHostAndPort) {
    struct Case {
        const char *Setting;
        const char *Host;
        int Port;
    } cases[] = {
        {"ftp.tessary.com", "ftp.tessary.com", 21},
        {"127.0.0.1:2121", "127.0.0.1", 2121},
        {"ftp.example.org:65535", "ftp.example.org", 65535},
        {"[::1]:2121", "::1", 2121},
        {"[fe80::1]", "fe80::1", 21},
        {"::1", "::1", 21},
        {"ftp://ftp.tessary.com/", "ftp.tessary.com", 21},
        {"FTP://127.0.0.1:2121", "127.0.0.1", 2121},
    };
    for (const auto &c : cases) {
        // Names the setting in any failure of this iteration.
        SCOPED_TRACE(c.Setting);
        const TFTPAddress address = ParseFTPHost(c.Setting);
        EXPECT_EQ(address.Host, c.Host);
        EXPECT_EQ(address.Port, c.Port);
    }
}

TEST(ParseFTPHost, RefusesWhatCannotBeAHost) {
    // Each of these must raise EFTPError of kind ffHost. They cover empty and scheme-only
    // settings, a missing host or port, ports 0 and 65536, signs or letters in the port, unclosed
    // brackets or text after them, and spaces, user parts, paths, queries, fragments or line
    // breaks in the host.
    for (const char *setting : {"", "ftp://", ":21", "host:", "host:0", "host:65536", "host:21a",
                                "host:+21", "host:-1", "[::1", "[::1]x", "[::1]:", "ftp host",
                                "user@host", "host/dir", "host?x", "host#x", "ho\nst"}) {
        SCOPED_TRACE(setting);
        try {
            // The result is ignored; only whether the call throws matters. An exception of any
            // other type escapes the try and fails the test.
            ParseFTPHost(setting);
            ADD_FAILURE() << "accepted";
        } catch (const EFTPError &e) {
            EXPECT_EQ(e.Failure(), TFTPFailure::ffHost);
        }
    }
}

// --- uploads that arrive ----------------------------------------------------

struct UploadCase {
    // Used both as the generated test name and by PrintTo.
    const char *Name;
    std::string Content;  // the local file
    bool KeepLineEnds;    // the server stores what came over the wire
    std::string Expected; // the file on the server
};

// Prints only the name, so gtest does not dump the megabyte contents of the large cases when a
// test fails.
void PrintTo(const UploadCase &c, std::ostream *os) {
    *os << c.Name;
}

class UploadArrives : public FtpTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadArrives, WholeUnderItsOwnNameReplacingAnOldFile) {
    const UploadCase &c = GetParam();
    // KeepLineEnds decides whether the server stores the wire bytes or Unix line ends.
    FtpServer server({.KeepLineEnds = c.KeepLineEnds});
    UseServer(server);
    // The old file is filled with 'x' and is longer than any expected result (three times the
    // content plus 100 bytes). A store that did not replace it whole would leave trailing bytes
    // that the size check catches.
    WriteWholeFile(server.HomeFile("M123.csv"), std::string(3 * c.Content.size() + 100, 'x'));
    // The batch lies two folders deep locally; only its bare name may reach the server.
    const std::string path = FWork.File("Batch/deep/M123.csv");
    auto stream = WriteBatch(path, c.Content);

    TVarnelFTP client;
    client.Connect();
    // Stops the case here if there is no session, since the transmission checks would mean
    // nothing.
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.TransmitBatch(path, *stream));

    EXPECT_TRUE(client.LastFailure().empty()) << client.LastFailure();
    // TransmitBatch ends the session itself, without the caller disconnecting.
    EXPECT_FALSE(client.Connected());
    const std::string stored = ReadWholeFile(server.HomeFile("M123.csv"));
    // Sizes are compared first and the contents only as a bool. A mismatch in the large cases then
    // reports two numbers instead of printing both strings.
    EXPECT_EQ(stored.size(), c.Expected.size());
    EXPECT_TRUE(stored == c.Expected);
    // Only the final name remains in the home, so the temporary file is gone after the rename.
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(server.Home()))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"M123.csv"});

    // Active mode, ASCII type for the store under the temporary name, then
    // the rename to the bare file name.
    const auto commands = server.Commands();
    // The store goes to the hidden temporary name. The rename is looked for only after that store,
    // and RNTO must come directly after RNFR.
    const auto stor = std::find(commands.begin(), commands.end(), "STOR .M123.csv.part");
    ASSERT_NE(stor, commands.end());
    const auto rnfr = std::find(stor, commands.end(), "RNFR .M123.csv.part");
    ASSERT_NE(rnfr, commands.end());
    ASSERT_NE(rnfr + 1, commands.end());
    EXPECT_EQ(*(rnfr + 1), "RNTO M123.csv");
    // Searching backward from the STOR finds the last TYPE sent before it, which must select
    // ASCII.
    const auto type = std::find_if(std::make_reverse_iterator(stor), commands.rend(),
                                   [](const std::string &s) { return s.rfind("TYPE", 0) == 0; });
    ASSERT_NE(type, commands.rend());
    EXPECT_EQ(*type, "TYPE A");
    // An EPRT or PORT before the store shows that the data connection is made in active mode.
    EXPECT_TRUE(std::any_of(commands.begin(), stor, [](const std::string &s) {
        return s.rfind("EPRT", 0) == 0 || s.rfind("PORT", 0) == 0;
    }));
    // The session's last command is QUIT, sent by TransmitBatch's own disconnect.
    EXPECT_EQ(commands.back(), "QUIT");
}

// Three CR LF lines with single 8-bit bytes for the accented letters, an empty last field and a
// quoted field with a comma.
const std::string BatchLines = "1.1,0012345678905,12,Caf\xE9 cr\xE8me br\xFBl\xE9\r\n"
                               "1.1,0012345678912,0,\r\n"
                               "2.7,L-00991,3,\"Bottle, 75cl\"\r\n";
// "x" CR LF over and over: every read of a power-of-two size splits some
// CR LF between two reads.
const std::string ManyLines = Repeat("x\r\n", 400000);

// Each case gives its own test name. BareLfTravelsAsCrLf shows that a lone LF gains a CR, an
// existing CR LF is not doubled and a lone CR goes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Batches, UploadArrives,
    ::testing::Values(UploadCase{"CrLfLinesTravelUnchanged", BatchLines, true, BatchLines},
                      UploadCase{"UnixServerStoresLf", BatchLines, false, UnixLines(BatchLines)},
                      UploadCase{"BareLfTravelsAsCrLf", "a\nb\r\nc\n\nlone\rcr\r\n", true,
                                 "a\r\nb\r\nc\r\n\r\nlone\rcr\r\n"},
                      UploadCase{"EmptyFileStaysEmpty", "", true, ""},
                      UploadCase{"CrLfAcrossReadBoundaries", ManyLines, true, ManyLines},
                      UploadCase{"LargeOnUnixServer", ManyLines, false, UnixLines(ManyLines)}),
    [](const ::testing::TestParamInfo<UploadCase> &info) { return info.param.Name; });

// --- events and log lines ---------------------------------------------------

TEST_F(FtpTest, EventsAndLogLinesOfOneTransmissionComeInOrder) {
    FtpServer server;
    UseServer(server);
    const std::string path = FWork.File("Batch/M77.csv");
    auto stream = WriteBatch(path, BatchLines);

    TVarnelFTP client;
    TEventTrace trace;
    trace.Attach(client);
    client.Connect();
    // ASSERT, because the event list of an undelivered batch would not be comparable.
    ASSERT_TRUE(client.TransmitBatch(path, *stream));
    // This second Disconnect, on a session already closed, adds no events: the expected list holds
    // a single Disconnecting and Disconnected pair.
    client.Disconnect(); // the caller's own, after TransmitBatch's

    const std::string hostPort = server.HostPort();
    // The expected order of a clean run. "connected" comes before the Connected status and "after
    // login" after Logged in. The work begin count is the local file's size with its CR LF, and
    // the whole store lies between Storing and Stored.
    const std::vector<std::string> expected = {
        "status: Connecting to " + hostPort + ".",
        "connected",
        "status: Connected.",
        "status: Logged in.",
        "after login",
        "status: Storing M77.csv.",
        "work begin write " + std::to_string(BatchLines.size()),
        "work",
        "work end write",
        "status: Stored M77.csv.",
        "after put",
        "status: Disconnecting.",
        "status: Disconnected.",
        "disconnected",
    };
    EXPECT_EQ(trace.Events, expected);
    // The last progress count equals the batch size, so the counts run up to the total rather than
    // reporting per chunk.
    EXPECT_EQ(trace.LastWork, static_cast<std::int64_t>(BatchLines.size()));
    EXPECT_EQ(client.BytesWritten(), static_cast<std::int64_t>(BatchLines.size()));
    // An upload reads nothing, so BytesRead stays 0.
    EXPECT_EQ(client.BytesRead(), 0);

    // A clean transmission logs exactly these four lines in this unit. Any warning or error would
    // break the equality.
    const std::vector<TLogLine> expectedLog = {
        {LogTagEnter, "TVarnelFTP.TransmitBatch", "BEGIN"},
        {LogTagInfo, "TVarnelFTP.TransmitBatch",
         "Renamed .M77.csv.part to M77.csv on the FTP server."},
        {LogTagInfo, "TVarnelFTP.TransmitBatch", "Leaving critical section"},
        {LogTagExit, "TVarnelFTP.TransmitBatch", "END"},
    };
    EXPECT_EQ(LogLines(), expectedLog);
}

TEST_F(FtpTest, ConnectAndDisconnectAloneUploadNothing) {
    FtpServer server;
    UseServer(server);

    TVarnelFTP client;
    TEventTrace trace;
    trace.Attach(client);
    client.Connect();
    EXPECT_TRUE(client.Connected());
    client.Disconnect();

    EXPECT_FALSE(client.Connected());
    // Without TransmitBatch there is no Storing status and no work events, only the session's own
    // events.
    EXPECT_EQ(trace.Events,
              (std::vector<std::string>{"status: Connecting to " + server.HostPort() + ".",
                                        "connected", "status: Connected.", "status: Logged in.",
                                        "after login", "status: Disconnecting.",
                                        "status: Disconnected.", "disconnected"}));
    EXPECT_EQ(client.BytesWritten(), 0);
    // Nothing was stored in the home.
    EXPECT_TRUE(std::filesystem::is_empty(server.Home()));
    const auto commands = server.Commands();
    ASSERT_GE(commands.size(), 4u);
    // HOST goes first and carries the host alone, without the port; USER and PASS follow. The
    // server's command record shows the password masked.
    EXPECT_EQ(commands[0], "HOST 127.0.0.1");
    EXPECT_EQ(commands[1], "USER " + server.User());
    EXPECT_EQ(commands[2], "PASS ******");
    EXPECT_EQ(commands.back(), "QUIT");
    // Connect and Disconnect log nothing in this unit and no error anywhere.
    EXPECT_TRUE(LogLines().empty());
}

// --- HOST -------------------------------------------------------------------

struct HostReplyCase {
    // Used as the test name and by PrintTo.
    const char *Name;
    std::string Reply; // the server's answer to HOST; empty: pyftpdlib's 500
};

void PrintTo(const HostReplyCase &c, std::ostream *os) {
    *os << c.Name;
}

class HostAnnounced : public FtpTest, public ::testing::WithParamInterface<HostReplyCase> {};

// The host name (without the port) goes out before the login, and whatever
// the server makes of it, the upload goes on in the same session.
TEST_P(HostAnnounced, BeforeUserAndTheSessionGoesOn) {
    // HostReply sets what the server answers to HOST. The cases run from unknown and
    // not-implemented commands, through acceptance on one or several lines, to a 530 refusal
    // before login.
    FtpServer server({.HostReply = GetParam().Reply});
    UseServer(server);
    const std::string path = FWork.File("M4.csv");
    auto stream = WriteBatch(path, BatchLines);

    TVarnelFTP client;
    client.Connect();
    // Streaming LastFailure shows why a delivery failed.
    ASSERT_TRUE(client.TransmitBatch(path, *stream)) << client.LastFailure();

    // KeepLineEnds is off here, so the stored file has LF line ends.
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M4.csv")), UnixLines(BatchLines));
    const auto commands = server.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "HOST 127.0.0.1");
    EXPECT_EQ(commands[1], "USER " + server.User());
    EXPECT_EQ(commands[2], "PASS ******");
    // HOST is sent once per session and not repeated after a refusal.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "HOST 127.0.0.1"), 1);
    EXPECT_EQ(LogLines().size(), 4u); // BEGIN, renamed, leaving, END: no error
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostAnnounced,
    ::testing::Values(HostReplyCase{"UnknownCommand500", ""},
                      HostReplyCase{"NotImplemented502", "502 Command not implemented."},
                      HostReplyCase{"Accepted220", "220 Host accepted."},
                      HostReplyCase{"AcceptedOnSeveralLines",
                                    "220-Welcome to the virtual host\r\n220 Ready."},
                      HostReplyCase{"RefusedBeforeLogin530", "530 Please login with USER."}),
    [](const ::testing::TestParamInfo<HostReplyCase> &info) { return info.param.Name; });

TEST_F(FtpTest, HostWithoutAnswerRunsOutTheReplyTimeAndSendsNoLogin) {
    // "none" makes the server leave HOST unanswered.
    FtpServer server({.HostReply = "none"});
    UseServer(server);
    TVarnelFTP client;
    // Only the Reply limit is finite, so the timeout must come from the wait for the HOST answer
    // and not from connecting.
    client.SetTimeouts(Limits(Never, 1s, Never, Never));
    try {
        client.Connect();
        // Reached only if Connect returned normally.
        ADD_FAILURE() << "Connect did not raise";
    } catch (const EFTPError &e) {
        EXPECT_EQ(e.Failure(), TFTPFailure::ffTimeout) << e.what();
        // The message names HOST as the command that went unanswered.
        EXPECT_NE(std::string(e.what()).find("did not answer HOST"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(client.Connected());
    // The server saw only HOST: no USER or PASS goes out once the HOST answer has timed out.
    EXPECT_EQ(server.Commands(), std::vector<std::string>{"HOST 127.0.0.1"});
}

TEST_F(FtpTest, SettingsChangedAfterCreationDoNotReachTheClient) {
    FtpServer server;
    UseServer(server);
    const std::string path = FWork.File("M5.csv");
    auto stream = WriteBatch(path, BatchLines);

    // The client is created while the settings still point at the real server. The later switch to
    // a closed port and other credentials does not reach Connect, so the client takes its settings
    // when it is created.
    TVarnelFTP client;
    ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(ClosedPort());
    ConnectorSettings.FTPUserName = "someone";
    ConnectorSettings.FTPPassword = "else";
    client.Connect();
    EXPECT_TRUE(client.TransmitBatch(path, *stream));
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M5.csv")), UnixLines(BatchLines));
}

// --- connect failures -------------------------------------------------------

struct ConnectFailureCase {
    // Used as the test name and by PrintTo.
    const char *Name;
    std::function<std::string(FtpServer &)> Setup; // gives the host setting
    // How the server behaves in this case.
    FtpServer::TMode Mode;
    // The limits passed to SetTimeouts. Cases that do not wait for a timeout use a default
    // TFTPTimeouts.
    TFTPTimeouts Timeouts;
    // The failure kind the raised EFTPError must carry.
    TFTPFailure Expected;
    std::vector<std::string> Events; // besides the status texts
};

void PrintTo(const ConnectFailureCase &c, std::ostream *os) {
    *os << c.Name;
}

class ConnectFails : public FtpTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFails, RaisesEFTPErrorOfItsKindAndLeavesTheClientUnconnected) {
    const ConnectFailureCase &c = GetParam();
    FtpServer server({.Mode = c.Mode});
    UseServer(server);
    // Setup can also change the user or password in the global settings before returning the host
    // setting.
    ConnectorSettings.FTPHost = c.Setup(server);
    // Made for every case so it is listening throughout Connect. The setting "silent" is swapped
    // for its port below.
    SilentListener silent; // used by one case
    if (ConnectorSettings.FTPHost == "silent")
        ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(silent.Port());

    TVarnelFTP client;
    client.SetTimeouts(c.Timeouts);
    TEventTrace trace;
    trace.Attach(client);
    try {
        client.Connect();
        ADD_FAILURE() << "Connect did not raise";
    } catch (const EFTPError &e) {
        EXPECT_EQ(e.Failure(), c.Expected) << e.what();
        // The error text must never contain the server's password, whatever the failure.
        EXPECT_EQ(std::string(e.what()).find(server.Password()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.Connected());
    std::vector<std::string> events;
    // Status texts are dropped so that only handler events are compared.
    std::copy_if(trace.Events.begin(), trace.Events.end(), std::back_inserter(events),
                 [](const std::string &s) { return s.rfind("status:", 0) != 0; });
    EXPECT_EQ(events, c.Events);
}

// Login failures see connected and disconnected but no after login. StallAfterLogin shows that
// after login fires before Connect's last wait for a reply. The empty lists of ServerDown,
// NoGreeting and BadHostSetting show that connected fires only after a greeting, and disconnected
// only for a session that had connected.
INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectFails,
    ::testing::Values(ConnectFailureCase{"WrongPassword",
                                         [](FtpServer &s) {
                                             // A prefix makes the password wrong.
                                             ConnectorSettings.FTPPassword = "not-" + s.Password();
                                             return s.HostPort();
                                         },
                                         FtpServer::TMode::Normal,
                                         TFTPTimeouts{},
                                         TFTPFailure::ffLogin,
                                         {"connected", "disconnected"}},
                      ConnectFailureCase{"UnknownUser",
                                         [](FtpServer &s) {
                                             // An account the server does not have.
                                             ConnectorSettings.FTPUserName = "nobody";
                                             return s.HostPort();
                                         },
                                         FtpServer::TMode::Normal,
                                         TFTPTimeouts{},
                                         TFTPFailure::ffLogin,
                                         {"connected", "disconnected"}},
                      ConnectFailureCase{
                          "ServerDown",
                          [](FtpServer &) { return "127.0.0.1:" + std::to_string(ClosedPort()); },
                          FtpServer::TMode::Normal,
                          TFTPTimeouts{},
                          TFTPFailure::ffConnect,
                          {}},
                      ConnectFailureCase{"NoGreetingRunsOutTheConnectTime",
                                         [](FtpServer &) { return std::string("silent"); },
                                         FtpServer::TMode::Normal,
                                         Limits(200ms, Never, Never, Never),
                                         TFTPFailure::ffTimeout,
                                         {}},
                      ConnectFailureCase{"StallAfterLoginRunsOutTheReplyTime",
                                         [](FtpServer &s) { return s.HostPort(); },
                                         FtpServer::TMode::StallAfterLogin,
                                         Limits(Never, 1s, Never, Never),
                                         TFTPFailure::ffTimeout,
                                         {"connected", "after login", "disconnected"}},
                      ConnectFailureCase{"BadHostSetting",
                                         [](FtpServer &) { return std::string("127.0.0.1:0"); },
                                         FtpServer::TMode::Normal,
                                         TFTPTimeouts{},
                                         TFTPFailure::ffHost,
                                         {}}),
    [](const ::testing::TestParamInfo<ConnectFailureCase> &info) { return info.param.Name; });

// --- upload failures --------------------------------------------------------

// What a failed upload leaves on the server besides the old batch, which
// keeps its name and content whatever happens.
enum class TLeftOver {
    Deleted,      // the partial temporary file was deleted
    DeleteFailed, // its delete was refused: logged, the partial file stays
    Nothing,      // the store was refused at once, also under the final name
};

struct UploadFailureCase {
    // Used as the test name and by PrintTo.
    const char *Name;
    // How the server behaves in this case.
    FtpServer::TMode Mode;
    // The limits given to the client; a default set for cases that do not time out.
    TFTPTimeouts Timeouts;
    std::size_t Size; // of the batch file
    // When set, the progress handler is replaced by one that throws.
    bool ObserverThrows;
    std::string Permissions; // the account's; empty: all
    // The failure kind LastFailureKind must report.
    TFTPFailure Expected;
    // The class name that opens the generic ERROR line, such as EFTPError or std::runtime_error.
    const char *ExceptionClass;
    // What the failure must leave on the server.
    TLeftOver LeftOver;
};

void PrintTo(const UploadFailureCase &c, std::ostream *os) {
    *os << c.Name;
}

class UploadFails : public FtpTest, public ::testing::WithParamInterface<UploadFailureCase> {};

TEST_P(UploadFails, IsLoggedAsNotDeliveredWithoutRaisingAndLeavesNoPartialFile) {
    const UploadFailureCase &c = GetParam();
    FtpServer server({.Mode = c.Mode, .Permissions = c.Permissions});
    UseServer(server);
    // This old batch under the final name must come through unchanged in every case.
    const std::string oldFile = "the batch of yesterday\n";
    WriteWholeFile(server.HomeFile("M9.csv"), oldFile);
    const std::string path = FWork.File("Batch/M9.csv");
    // Each line is 27 bytes and Size/28 lines are written, so the file is a little under Size. For
    // 8 << 20 that is 299,593 lines, or 8,089,011 bytes.
    const std::string content =
        Repeat("1.1,0012345678905,12,Item\r\n", static_cast<int>(c.Size / 28));
    auto stream = WriteBatch(path, content);

    TVarnelFTP client;
    client.SetTimeouts(c.Timeouts);
    TEventTrace trace;
    trace.Attach(client);
    // Set after Attach, so this handler replaces the trace's recorder. The trace then has no
    // "work" entry but still records work begin and work end.
    if (c.ObserverThrows)
        client.OnFTPWork = [](TVarnelFTP &, TWorkMode, std::int64_t) {
            throw std::runtime_error("observer gave up");
        };
    client.Connect();
    bool delivered = true;
    // TransmitBatch reports failure through its result and LastFailure, not by throwing. delivered
    // starts true, so a call that threw before assigning still fails the check that follows.
    EXPECT_NO_THROW(delivered = client.TransmitBatch(path, *stream));

    EXPECT_FALSE(delivered);
    EXPECT_EQ(client.LastFailureKind(), c.Expected) << client.LastFailure();
    EXPECT_FALSE(client.Connected());
    // A failed upload still closes its work span and fires no after put. Its session ends, so
    // disconnected is the last event.
    EXPECT_FALSE(trace.Has("after put"));
    EXPECT_TRUE(trace.Has("work end write"));
    EXPECT_EQ(trace.Events.back(), "disconnected");

    // The partner keeps the last whole batch under the final name.
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M9.csv")), oldFile);
    const std::string temp = server.HomeFile(".M9.csv.part");
    const auto commands = server.Commands();
    // On failure the client neither deletes nor renames over the final name.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE M9.csv"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RNTO M9.csv"), 0);
    // Exactly one DELE of the temporary name counts as the delete attempt; none means the client
    // did not try.
    const bool deleteSent =
        std::count(commands.begin(), commands.end(), "DELE .M9.csv.part") == 1;
    switch (c.LeftOver) {
    case TLeftOver::Deleted:
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_TRUE(deleteSent);
        break;
    case TLeftOver::DeleteFailed:
        EXPECT_TRUE(deleteSent);
        // With the delete refused, the partial file stays and is shorter than the batch.
        EXPECT_LT(ReadWholeFile(temp).size(), content.size());
        break;
    case TLeftOver::Nothing:
        // The store was refused outright, so there is no part to delete.
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_FALSE(deleteSent);
        break;
    }
    // The delete comes after the store, on a session of its own if need be.
    if (deleteSent) {
        // Compares positions in the command list: the STOR of the temporary name comes before its
        // DELE.
        EXPECT_LT(std::find(commands.begin(), commands.end(), "STOR .M9.csv.part"),
                  std::find(commands.begin(), commands.end(), "DELE .M9.csv.part"));
    }

    const std::string area = "TVarnelFTP.TransmitBatch";
    std::vector<TLogLine> lines = LogLines();
    // Each failure logs two ERROR lines. The first is generic, with an empty area, naming the
    // exception class, the area and the failure text. The second is the unit's own not-delivered
    // line. Both carry LastFailure verbatim.
    std::vector<TLogLine> expected = {
        {LogTagEnter, area, "BEGIN"},
        {LogTagError, "",
         std::string(c.ExceptionClass) + " in " + area + ": " + client.LastFailure()},
        {LogTagError, area, "Batch M9.csv was not delivered: " + client.LastFailure()},
        {LogTagInfo, area, "Leaving critical section"},
        {LogTagExit, area, "END"},
    };
    // A successful delete of the part is logged as INFO after the two ERROR lines and before
    // Leaving critical section.
    if (c.LeftOver == TLeftOver::Deleted)
        expected.insert(expected.begin() + 3,
                        {LogTagInfo, area,
                         "Deleted the incomplete .M9.csv.part on the FTP server."});
    if (c.LeftOver == TLeftOver::Nothing) {
        // A server that refuses the temporary name gets the final name; it
        // refuses that too here. One WARNING names its first refusal.
        ASSERT_EQ(lines.size(), expected.size() + 1);
        // Here the WARNING comes right after BEGIN and before the errors, because the first
        // refusal is logged when the client falls back to the final name.
        const TLogLine warning = lines[1];
        EXPECT_EQ(warning.Tag, LogTagWarning);
        EXPECT_EQ(warning.Message.rfind("The FTP server refused the temporary name "
                                        ".M9.csv.part (FTP upload of .M9.csv.part",
                                        0),
                  0u)
            << warning.Message;
        EXPECT_NE(warning.Message.find("last reply of the server: \"550 "), std::string::npos)
            << warning.Message;
        EXPECT_TRUE(warning.Message.ends_with("M9.csv is stored under its final name instead"))
            << warning.Message;
        // Removed so the remaining lines can be compared with the common expectation.
        lines.erase(lines.begin() + 1);
        // The fallback store under the final name is tried exactly once.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR M9.csv"), 1);
    }
    if (c.LeftOver == TLeftOver::DeleteFailed) {
        // Only logged, with the server's refusal.
        ASSERT_EQ(lines.size(), expected.size() + 1);
        // Here the WARNING sits after both ERROR lines, where the INFO of a successful delete
        // would otherwise be.
        const TLogLine warning = lines[3];
        EXPECT_EQ(warning.Tag, LogTagWarning);
        EXPECT_EQ(warning.Area, area);
        EXPECT_EQ(warning.Message.rfind("Deleting the incomplete .M9.csv.part on " +
                                            server.HostPort() + " failed: ",
                                        0),
                  0u)
            << warning.Message;
        EXPECT_NE(warning.Message.find("550"), std::string::npos) << warning.Message;
        lines.erase(lines.begin() + 3);
    }
    EXPECT_EQ(lines, expected);
    // The password appears in no log file.
    EXPECT_EQ(AllLogText().find(server.Password()), std::string::npos);
}

// DropData sends 8 MiB. StallData sends 32 MiB with a 1 s Data limit, so writes block once the
// socket buffers fill. NoConnectBack sends 64 KiB with a 300 ms Accept limit. A throwing observer
// on 1 MiB is kind ffOther. "elrafmwMT" lacks pyftpdlib's d permission, so the delete is refused;
// "elr" lacks w, so every store is refused.
INSTANTIATE_TEST_SUITE_P(
    Servers, UploadFails,
    ::testing::Values(
        UploadFailureCase{"ServerDropsTheDataConnection", FtpServer::TMode::DropData,
                          TFTPTimeouts{}, 8 << 20, false, "", TFTPFailure::ffTransfer,
                          "EFTPError", TLeftOver::Deleted},
        UploadFailureCase{"ServerStopsReadingRunsOutTheDataTime", FtpServer::TMode::StallData,
                          Limits(Never, Never, Never, 1s), 32 << 20, false, "",
                          TFTPFailure::ffTimeout, "EFTPError", TLeftOver::Deleted},
        UploadFailureCase{"ServerNeverConnectsBackRunsOutTheAcceptTime",
                          FtpServer::TMode::NoConnectBack, Limits(Never, Never, 300ms, Never),
                          64 << 10, false, "", TFTPFailure::ffTimeout, "EFTPError",
                          TLeftOver::Deleted},
        UploadFailureCase{"ProgressObserverThrows", FtpServer::TMode::Normal, TFTPTimeouts{},
                          1 << 20, true, "", TFTPFailure::ffOther, "std::runtime_error",
                          TLeftOver::Deleted},
        UploadFailureCase{"DeleteRefusedIsOnlyLogged", FtpServer::TMode::DropData,
                          TFTPTimeouts{}, 8 << 20, false, "elrafmwMT", TFTPFailure::ffTransfer,
                          "EFTPError", TLeftOver::DeleteFailed},
        UploadFailureCase{"StoreRefusedLeavesTheOldFile", FtpServer::TMode::Normal,
                          TFTPTimeouts{}, 64 << 10, false, "elr", TFTPFailure::ffTransfer,
                          "EFTPError", TLeftOver::Nothing}),
    [](const ::testing::TestParamInfo<UploadFailureCase> &info) { return info.param.Name; });

// --- whole or nothing at the partner ---------------------------------------

// A pick-up job that looks at the folder while a slow upload runs sees the
// old batch or the new one under the final name, never a part; the
// temporary name is hidden and not "*.csv".
TEST_F(FtpTest, WhileAnUploadRunsTheFinalNameHoldsOnlyWholeBatches) {
    FtpServer server({.KeepLineEnds = true});
    UseServer(server);
    // The old batch is 500,000 bytes of 25-byte lines and the new one 1,040,000 bytes of 26-byte
    // lines. Sizes and contents differ, so any mix or cut shows.
    const std::string oldFile = Repeat("1.1,0012345678905,7,Old\r\n", 20000);
    const std::string newFile = Repeat("1.1,0012345678905,12,New\r\n", 40000);
    WriteWholeFile(server.HomeFile("M40.csv"), oldFile);
    const std::string path = FWork.File("M40.csv");
    auto stream = WriteBatch(path, newFile);

    TVarnelFTP client;
    client.Connect();
    // The watcher looks at the home while the upload runs, recording each content under M40.csv
    // and every other name it sees.
    PartnerWatcher watcher(server.Home(), "M40.csv");
    UploadThrottle throttle(static_cast<std::int64_t>(newFile.size()) / 2); // 2 s
    // The handler passes each running byte count to the throttle, which was set up with half the
    // new batch's size.
    client.OnFTPWork = [&](TVarnelFTP &, TWorkMode, std::int64_t ACount) { throttle(ACount); };
    ASSERT_TRUE(client.TransmitBatch(path, *stream)) << client.LastFailure();
    // Stops the watching before its records are read.
    watcher.Stop();

    const std::vector<std::string> seen = watcher.Contents();
    ASSERT_FALSE(seen.empty());
    // The old batch was seen first and the new one last, so the watching spanned the rename.
    EXPECT_EQ(seen.front(), oldFile);
    EXPECT_EQ(seen.back(), newFile);
    for (const std::string &content : seen)
        EXPECT_TRUE(content == oldFile || content == newFile)
            << "a partial file of " << content.size() << " bytes under the final name";
    // The only other name ever seen is the hidden temporary one, and it is gone after delivery.
    EXPECT_EQ(watcher.OtherNames(), std::set<std::string>{".M40.csv.part"});
    EXPECT_FALSE(std::filesystem::exists(server.HomeFile(".M40.csv.part")));
}

// pyftpdlib without the rename permission ("f") refuses RNFR with 550: the
// batch goes under its final name as a server without renames needs, with
// one WARNING that names the answer, and is delivered.
TEST_F(FtpTest, AServerThatForbidsRenamesGetsTheBatchUnderItsFinalName) {
    // KeepLineEnds makes the final store compare byte for byte with BatchLines.
    FtpServer server({.KeepLineEnds = true, .Permissions = "elradmwMT"});
    UseServer(server);
    WriteWholeFile(server.HomeFile("M41.csv"), "the batch of yesterday\r\n");
    const std::string path = FWork.File("M41.csv");
    auto stream = WriteBatch(path, BatchLines);

    TVarnelFTP client;
    TEventTrace trace;
    trace.Attach(client);
    client.Connect();
    ASSERT_TRUE(client.TransmitBatch(path, *stream)) << client.LastFailure();

    EXPECT_EQ(ReadWholeFile(server.HomeFile("M41.csv")), BatchLines);
    EXPECT_FALSE(std::filesystem::exists(server.HomeFile(".M41.csv.part")));
    EXPECT_EQ(client.BytesWritten(), static_cast<std::int64_t>(BatchLines.size()));
    EXPECT_TRUE(trace.Has("after put"));
    const auto commands = server.Commands();
    const auto rnfr = std::find(commands.begin(), commands.end(), "RNFR .M41.csv.part");
    ASSERT_NE(rnfr, commands.end());
    // The store under the final name comes after the refused RNFR.
    EXPECT_NE(std::find(rnfr, commands.end(), "STOR M41.csv"), commands.end());

    const std::string area = "TVarnelFTP.TransmitBatch";
    const std::vector<TLogLine> lines = LogLines();
    // The unit logs five lines, with the WARNING at index 1 and the INFO about the deleted
    // temporary file at index 2.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].Tag, LogTagWarning);
    // The WARNING wraps the rename failure text, with host and port, in parentheses.
    EXPECT_EQ(lines[1].Message.rfind("The FTP server refused to rename .M41.csv.part to "
                                     "M41.csv (Renaming .M41.csv.part to M41.csv on " +
                                         server.HostPort() + " failed: ",
                                     0),
              0u)
        << lines[1].Message;
    EXPECT_NE(lines[1].Message.find("last reply of the server: \"550 "), std::string::npos)
        << lines[1].Message;
    EXPECT_EQ(lines[2], (TLogLine{LogTagInfo, area,
                                  "Deleted the temporary .M41.csv.part on the FTP server."}));
}

// --- servers that refuse or pretend ------------------------------------------

// The files in the account's home, by name.
std::set<std::string> HomeNames(const FtpServer &AServer) {
    // A set, so names compare without regard to directory order.
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(AServer.Home()))
        names.insert(entry.path().filename().string());
    return names;
}

// The messages of the lines with ATag.
std::vector<std::string> MessagesOf(const std::vector<TLogLine> &ALines, const std::string &ATag) {
    // Keeps the log order of the matching lines.
    std::vector<std::string> messages;
    for (const TLogLine &line : ALines)
        if (line.Tag == ATag)
            messages.push_back(line.Message);
    return messages;
}

class HostileServerTest : public FtpTest {
protected:
    // What a transmission ended with, copied out before its client is destroyed.
    struct TOutcome {
        bool Delivered = false;
        std::string Failure;
        TFTPFailure Kind = TFTPFailure::ffOther;
    };
    // Puts AOld under AName in the server's home (nothing when empty), then
    // transmits BatchLines as the local batch AName through a new client
    // (ATrace attached when given).
    TOutcome TransmitOver(const FtpServer &AServer, const std::string &AName,
                          const std::string &AOld, TEventTrace *ATrace = nullptr) {
        UseServer(AServer);
        if (!AOld.empty())
            WriteWholeFile(AServer.HomeFile(AName), AOld);
        const std::string path = FWork.File(AName);
        auto stream = WriteBatch(path, BatchLines);
        // A fresh client for each call, destroyed on return. Its failure text and kind are copied
        // into the outcome first.
        TVarnelFTP client;
        if (ATrace)
            ATrace->Attach(client);
        client.Connect();
        const bool delivered = client.TransmitBatch(path, *stream);
        return {delivered, client.LastFailure(), client.LastFailureKind()};
    }
};

const std::string OldBatch = "the batch of yesterday\r\n";

// A server that refuses every rename and any store under the final name but
// lets files be deleted: nothing can replace the old batch, so it must stay
// as it is; the batch is not delivered and the temporary file is cleared.
TEST_F(HostileServerTest, RefusingTheFinalNameButAllowingDeletesKeepsThePartnersBatch) {
    // The server refuses both the rename and the store under M43.csv, but it lets the part be
    // deleted.
    FtpServer server({.Mode = FtpServer::TMode::RefuseFinalName, .KeepLineEnds = true});
    const TOutcome outcome = TransmitOver(server, "M43.csv", OldBatch);
    EXPECT_FALSE(outcome.Delivered);

    EXPECT_EQ(ReadWholeFile(server.HomeFile("M43.csv")), OldBatch);
    // The temporary file was cleared, and the old batch is the only file left.
    EXPECT_EQ(HomeNames(server), std::set<std::string>{"M43.csv"});
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE M43.csv"), 0);
    // The fallback store under the final name is tried once and refused.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR M43.csv"), 1);
    // The failure text carries the server's own 553 reply to that store.
    EXPECT_NE(outcome.Failure.find("553 Storing under this name is not allowed"),
              std::string::npos)
        << outcome.Failure;

    // One WARNING with the refused rename, then the failure.
    const std::vector<TLogLine> lines = LogLines();
    const std::vector<std::string> errors = MessagesOf(lines, LogTagError);
    ASSERT_FALSE(errors.empty());
    // The last ERROR is the not-delivered line with the same text as the outcome's failure.
    EXPECT_EQ(errors.back(), "Batch M43.csv was not delivered: " + outcome.Failure);
    const std::vector<std::string> warnings = MessagesOf(lines, LogTagWarning);
    // Only the refused rename is warned about; the refused final store is the failure itself.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("The FTP server refused to rename .M43.csv.part to M43.csv (", 0),
              0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("553 Renaming is not allowed here."), std::string::npos)
        << warnings[0];
}

// A server that does not rename over an existing file: the old batch is
// moved aside, never deleted, and goes only once the new one has its name.
TEST_F(HostileServerTest, NotRenamingOverAFileGetsTheOldOneMovedAside) {
    FtpServer server({.Mode = FtpServer::TMode::NoRenameOver, .KeepLineEnds = true});
    // What an earlier replacement may have left under the aside name.
    WriteWholeFile(server.HomeFile(".M46.csv.old"), "older still\r\n");
    const TOutcome outcome = TransmitOver(server, "M46.csv", OldBatch);
    ASSERT_TRUE(outcome.Delivered) << outcome.Failure;

    EXPECT_EQ(ReadWholeFile(server.HomeFile("M46.csv")), BatchLines);
    // Both the older aside file and the moved batch are gone, and so is the part.
    EXPECT_EQ(HomeNames(server), std::set<std::string>{"M46.csv"});
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE M46.csv"), 0);
    // The old batch is renamed to .M46.csv.old first, then the part becomes M46.csv, and only then
    // is the aside file deleted.
    const auto aside = std::find(commands.begin(), commands.end(), "RNTO .M46.csv.old");
    ASSERT_NE(aside, commands.end());
    const auto renamed = std::find(aside, commands.end(), "RNTO M46.csv");
    ASSERT_NE(renamed, commands.end());
    EXPECT_NE(std::find(renamed, commands.end(), "DELE .M46.csv.old"), commands.end());
    const std::vector<TLogLine> lines = LogLines();
    // The INFO says the old file was moved aside before the rename.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        TLogLine{LogTagInfo, "TVarnelFTP.TransmitBatch",
                                 "Renamed .M46.csv.part to M46.csv on the FTP server (after "
                                 "moving the old M46.csv aside, as the server does not rename "
                                 "over a file)."}),
              lines.end());
    // No warnings, because this path counts as a normal success.
    EXPECT_TRUE(MessagesOf(lines, LogTagWarning).empty());
}

// The rename fails after the old batch was moved aside: the old one is put
// back under its name before anything else, then the batch is stored under
// the final name over it; where that is refused too, the partner keeps its
// old batch, under its name.
struct PutBackCase {
    // Used as the test name and by PrintTo.
    const char *Name;
    // How the server behaves. The NoFinalStore variant also refuses the store under the final
    // name.
    FtpServer::TMode Mode;
    // Whether the batch ends up delivered.
    bool Delivered;
};

void PrintTo(const PutBackCase &c, std::ostream *os) {
    *os << c.Name;
}

class PutBack : public HostileServerTest, public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(PutBack, TheOldBatchGoesBackBeforeTheStoreUnderTheFinalName) {
    const PutBackCase &c = GetParam();
    FtpServer server({.Mode = c.Mode, .KeepLineEnds = true});
    const TOutcome outcome = TransmitOver(server, "M47.csv", OldBatch);
    EXPECT_EQ(outcome.Delivered, c.Delivered) << outcome.Failure;

    // Either way only M47.csv remains, holding either the new batch or the old one.
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M47.csv")), c.Delivered ? BatchLines : OldBatch);
    EXPECT_EQ(HomeNames(server), std::set<std::string>{"M47.csv"});
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE M47.csv"), 0);
    const auto aside = std::find(commands.begin(), commands.end(), "RNTO .M47.csv.old");
    ASSERT_NE(aside, commands.end());
    // After the aside rename, the put-back is RNFR .M47.csv.old directly followed by RNTO M47.csv,
    // and only after that comes the store under the final name.
    const auto back = std::find(aside, commands.end(), "RNFR .M47.csv.old");
    ASSERT_NE(back, commands.end());
    ASSERT_NE(back + 1, commands.end());
    EXPECT_EQ(*(back + 1), "RNTO M47.csv");
    EXPECT_NE(std::find(back, commands.end(), "STOR M47.csv"), commands.end());
    // Only the refused rename is warned about: the old batch is back.
    const std::vector<std::string> warnings = MessagesOf(LogLines(), LogTagWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("The FTP server refused to rename .M47.csv.part to M47.csv (", 0),
              0u)
        << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PutBack,
    ::testing::Values(PutBackCase{"StoreOverTheOldFile", FtpServer::TMode::PartStays, true},
                      PutBackCase{"StoreRefusedToo", FtpServer::TMode::PartStaysNoFinalStore,
                                  false}),
    [](const ::testing::TestParamInfo<PutBackCase> &info) { return info.param.Name; });

// A server that confirms RNTO with 250 and renames nothing: the size under
// the final name gives it away, with an old file there or none.
struct FakeRenameCase {
    // Used as the test name and by PrintTo.
    const char *Name;
    std::string OldFile; // under the final name before; empty: none
    const char *Failure; // part of the failure text
};

void PrintTo(const FakeRenameCase &c, std::ostream *os) {
    *os << c.Name;
}

class FakeRename : public HostileServerTest,
                   public ::testing::WithParamInterface<FakeRenameCase> {};

TEST_P(FakeRename, IsReportedAsNotDelivered) {
    const FakeRenameCase &c = GetParam();
    // Without KeepLineEnds the server keeps LF line ends, which is one of the two sizes the old
    // file must differ from.
    FtpServer server({.Mode = FtpServer::TMode::FakeRename});
    TEventTrace trace;
    // The trace is attached so the checks below can look for after put.
    const TOutcome outcome = TransmitOver(server, "M44.csv", c.OldFile, &trace);
    EXPECT_FALSE(outcome.Delivered);

    EXPECT_EQ(outcome.Kind, TFTPFailure::ffTransfer) << outcome.Failure;
    EXPECT_NE(outcome.Failure.find(c.Failure), std::string::npos) << outcome.Failure;
    EXPECT_FALSE(trace.Has("after put"));
    // No Stored status either, so the size check is part of the store.
    EXPECT_FALSE(trace.Has("status: Stored M44.csv."));
    const std::vector<TLogLine> lines = LogLines();
    const std::vector<std::string> errors = MessagesOf(lines, LogTagError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Batch M44.csv was not delivered: " + outcome.Failure);
    // No INFO line may claim a rename.
    for (const std::string &info : MessagesOf(lines, LogTagInfo))
        EXPECT_NE(info.rfind("Renamed ", 0), 0u) << info;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FakeRename,
    ::testing::Values(
        // 23 bytes: neither the bytes sent nor those with LF line ends.
        FakeRenameCase{"OldFileStays", "the batch of yesterday\n",
                       "The FTP server shows M44.csv with 23 bytes after the rename, not the "},
        FakeRenameCase{"NoFileAppears", "",
                       "Checking M44.csv on 127.0.0.1:"}),
    [](const ::testing::TestParamInfo<FakeRenameCase> &info) { return info.param.Name; });

// A partner's pick-up that takes the batch as soon as it has its name: the
// final name is gone when its size is asked, and so is the temporary one,
// so the rename did happen.
TEST_F(HostileServerTest, ABatchThePartnerTookAtOnceIsDelivered) {
    // The server removes the batch as soon as it has its final name.
    FtpServer server({.Mode = FtpServer::TMode::TakenAtOnce});
    const TOutcome outcome = TransmitOver(server, "M48.csv", OldBatch);
    EXPECT_TRUE(outcome.Delivered) << outcome.Failure;

    // Nothing is left: not the old batch, not the new one, not the part.
    EXPECT_TRUE(HomeNames(server).empty());
    const std::vector<std::string> infos = MessagesOf(LogLines(), LogTagInfo);
    // The taken batch is reported exactly once.
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "M48.csv was gone from the FTP server when its size was asked, as was "
                         ".M48.csv.part: the partner has taken it"),
              1);
}

// A server without SIZE is taken at its word, and the log says so once.
TEST_F(HostileServerTest, WithoutSizeIsTrustedAndTheLogSaysSoOnce) {
    FtpServer server({.Mode = FtpServer::TMode::NoSize, .KeepLineEnds = true});
    const TOutcome outcome = TransmitOver(server, "M45.csv", "");
    ASSERT_TRUE(outcome.Delivered) << outcome.Failure;

    EXPECT_EQ(ReadWholeFile(server.HomeFile("M45.csv")), BatchLines);
    const auto commands = server.Commands();
    // SIZE is asked once and not repeated after the server fails to answer it.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SIZE M45.csv"), 1);
    const std::vector<std::string> infos = MessagesOf(LogLines(), LogTagInfo);
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "The FTP server does not tell the size of M45.csv; its answer is "
                         "trusted that the file is whole"),
              1);
}

// --- stopping -----------------------------------------------------------------

// A stop asked for from another thread while the upload hangs on a server
// that stopped reading ends the upload at once, not after the data time
// (an hour here): the failure says stopped, nothing more is sent.
TEST_F(FtpTest, AStopRequestEndsAnUploadToAStalledServer) {
    FtpServer server({.Mode = FtpServer::TMode::StallData});
    UseServer(server);
    WriteWholeFile(server.HomeFile("M42.csv"), "the batch of yesterday\r\n");
    const std::string path = FWork.File("M42.csv");
    // 1 << 20 lines of 27 bytes make 28,311,552 bytes, far more than the socket buffers hold, so
    // the store blocks once the server stops reading.
    auto stream = WriteBatch(path, Repeat("1.1,0012345678905,12,Item\r\n", 1 << 20));

    TVarnelFTP client;
    // Every limit is Never, so only the stop check can end the hang.
    client.SetTimeouts(Limits(Never, Never, Never, Never));
    std::atomic<bool> stop{false};
    // The check reads an atomic flag that the stopper thread sets.
    client.SetStopCheck([&] { return stop.load(); });
    std::atomic<bool> moving{false};
    // The first progress report marks that data is flowing; from then on the stopper counts its
    // 500 ms.
    client.OnFTPWork = [&](TVarnelFTP &, TWorkMode, std::int64_t) { moving = true; };
    client.Connect();
    // The stopper runs beside TransmitBatch on this thread and is joined once the call returns.
    std::thread stopper([&] {
        while (!moving)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms); // the buffers fill, the upload hangs
        stop = true;
    });
    const auto asked = std::chrono::steady_clock::now();
    const bool delivered = client.TransmitBatch(path, *stream);
    const auto took = std::chrono::steady_clock::now() - asked;
    stopper.join();

    EXPECT_FALSE(delivered);
    EXPECT_EQ(client.LastFailureKind(), TFTPFailure::ffStopped) << client.LastFailure();
    EXPECT_NE(client.LastFailure().find("the service is stopping"), std::string::npos)
        << client.LastFailure();
    // Ten seconds is far under the hour of the Data limit, so the stop ended the upload.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M42.csv")), "the batch of yesterday\r\n");
    const auto commands = server.Commands();
    // After a stop not even the temporary file is deleted.
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string &c) { return c.rfind("DELE", 0) == 0; }),
              0);
}

// Another program that reaches the client's data port before the server
// gets nothing: the connection is refused and logged, the upload fails and
// what the server may hold is deleted.
TEST_F(FtpTest, ActiveModeRefusesADataConnectionFromAnotherAddress) {
    FtpServer server({.Mode = FtpServer::TMode::IntruderConnectBack});
    UseServer(server);
    const std::string path = FWork.File("M3.csv");
    // 1000 copies, so the store is still running when the foreign connection arrives.
    auto stream = WriteBatch(path, Repeat(BatchLines, 1000));

    TVarnelFTP client;
    client.Connect();
    EXPECT_FALSE(client.TransmitBatch(path, *stream));

    EXPECT_EQ(client.LastFailureKind(), TFTPFailure::ffTransfer);
    // The failure names the refused address.
    EXPECT_NE(client.LastFailure().find("a data connection from 127.0.0.2 was refused"),
              std::string::npos)
        << client.LastFailure();
    // The foreign connection received no batch bytes.
    EXPECT_EQ(server.IntruderReceived(), "");
    // Nothing reached the final name.
    EXPECT_FALSE(std::filesystem::exists(server.HomeFile("M3.csv")));
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const TLogLine &l) {
        return l.Tag == LogTagWarning &&
               l.Message == "Refused a data connection from 127.0.0.2: only the FTP server "
                         "127.0.0.1 may connect";
    }));
}

TEST_F(FtpTest, TransmitBatchOnAnUnconnectedClientSendsNothingAndSaysSo) {
    FtpServer server;
    UseServer(server);
    const std::string path = FWork.File("M1.csv");
    auto stream = WriteBatch(path, BatchLines);

    TVarnelFTP client;
    TEventTrace trace;
    trace.Attach(client);
    // Connect is never called.
    EXPECT_FALSE(client.TransmitBatch(path, *stream));

    EXPECT_EQ(client.LastFailureKind(), TFTPFailure::ffConnect);
    EXPECT_EQ(client.BytesWritten(), 0);
    // No events at all, not even a status.
    EXPECT_TRUE(trace.Events.empty());
    EXPECT_TRUE(std::filesystem::is_empty(server.Home()));
    const std::string area = "TVarnelFTP.TransmitBatch";
    // A single not-delivered ERROR with the unit's area, and no generic exception line such as
    // failed uploads have.
    const std::vector<TLogLine> expected = {
        {LogTagEnter, area, "BEGIN"},
        {LogTagError, area,
         "Batch M1.csv was not delivered: not connected to the FTP server " + server.HostPort()},
        {LogTagInfo, area, "Leaving critical section"},
        {LogTagExit, area, "END"},
    };
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(FtpTest, ConnectionTheServerClosedReadsAsNotConnected) {
    // Held by pointer so the server can be stopped while the client still holds its session.
    auto server = std::make_unique<FtpServer>();
    UseServer(*server);
    TVarnelFTP client;
    client.Connect();
    ASSERT_TRUE(client.Connected());
    server->Stop();
    // Connected notices the closed control connection rather than reporting its last known state.
    EXPECT_FALSE(client.Connected());
    // Disconnect on that dead session does not throw.
    EXPECT_NO_THROW(client.Disconnect());
}

} // namespace
