// TVarnelFTP over its secure transports, against real servers on 127.0.0.1:
// vsftpd with TLS (explicit and implicit) and sshd's SFTP, each logging in a
// system account made for the test. These tests need root; without it they
// skip.
#include "LogLines.h"
#include "PartnerWatcher.h"
#include "PlantedFifo.h"
#include "SecureFtpServers.h"
#include "SystemAccount.h"
#include "TempDir.h"
#include "uFTPHostKey.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVTextStream.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Three CR LF lines, one ending in an empty field and one with a quoted field that holds a comma.
// SFTP cases expect these exact bytes at the server; FTP cases expect UnixLines of them.
const std::string BatchLines = "1.1,0012345678905,12,Caf\xE9 cr\xE8me br\xFBl\xE9\r\n"
                               "1.1,0012345678912,0,\r\n"
                               "2.7,L-00991,3,\"Bottle, 75cl\"\r\n";

// Drops each CR that is directly followed by LF and keeps every other byte, lone CRs included. For
// example, "a\r\nb\r" becomes "a\nb\r". This is what an ASCII-type store on a Unix server is
// expected to write.
std::string UnixLines(const std::string &AText) {
    std::string result;
    // The i + 1 < size test keeps the look-ahead inside the string, so a CR in the last position
    // is kept rather than read past.
    for (std::size_t i = 0; i < AText.size(); ++i)
        if (!(AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n'))
            result += AText[i];
    return result;
}

// Plain substring test, used on failure texts, log text and server logs.
bool Contains(const std::string &AText, const std::string &APart) {
    return AText.find(APart) != std::string::npos;
}

// --- the setting ------------------------------------------------------------

TEST(FTPTransport, TheSchemeOfTheSettingChoosesTransportAndDefaultPort) {
    // One row of the table: the setting as typed, the transport name expected from
    // FTPTransportName, and the transport, host and port expected from ParseFTPHost.
    struct Case {
        const char *Setting;
        const char *Name;
        TFTPTransport Transport;
        const char *Host;
        int Port;
    } cases[] = {
        {"ftp.tessary.com", "ftp", TFTPTransport::ftPlain, "ftp.tessary.com", 21},
        {"127.0.0.1:2121", "ftp", TFTPTransport::ftPlain, "127.0.0.1", 2121},
        {"ftp://ftp.tessary.com", "ftp", TFTPTransport::ftPlain, "ftp.tessary.com", 21},
        {"ftpes://ftp.tessary.com", "ftpes", TFTPTransport::ftExplicitTLS, "ftp.tessary.com", 21},
        {"FTPES://h:2121/", "ftpes", TFTPTransport::ftExplicitTLS, "h", 2121},
        {"ftps://ftp.tessary.com", "ftps", TFTPTransport::ftImplicitTLS, "ftp.tessary.com", 990},
        {"ftps://[::1]:9990", "ftps", TFTPTransport::ftImplicitTLS, "::1", 9990},
        {"sftp://ftp.tessary.com", "sftp", TFTPTransport::ftSFTP, "ftp.tessary.com", 22},
        {"Sftp://10.0.0.5:2222", "sftp", TFTPTransport::ftSFTP, "10.0.0.5", 2222},
    };
    // Each row checks both functions on the same setting. The rows cover several cases: without a
    // scheme the setting is plain FTP on 21, the scheme is matched in any case, a trailing slash
    // is accepted, and brackets around an IPv6 address are dropped. The default ports per scheme
    // are 21, 21, 990 and 22.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Setting);
        const TFTPAddress address = ParseFTPHost(c.Setting);
        EXPECT_EQ(address.Transport, c.Transport);
        EXPECT_EQ(address.Host, c.Host);
        EXPECT_EQ(address.Port, c.Port);
        EXPECT_EQ(FTPTransportName(c.Setting), c.Name);
    }
    // An unknown scheme, a scheme with no host, and port 0 are all rejected with EFTPError rather
    // than falling back to plain FTP.
    for (const char *setting : {"http://h", "scp://h", "ftpx://h", "sftp://", "ftps://h:0"}) {
        SCOPED_TRACE(setting);
        EXPECT_THROW(ParseFTPHost(setting), EFTPError);
    }
    // FTPTransportName does not throw on settings that ParseFTPHost rejects; unknown or empty
    // input reports "ftp".
    EXPECT_EQ(FTPTransportName("http://h"), "ftp");
    EXPECT_EQ(FTPTransportName(""), "ftp");
}

// --- fixtures ---------------------------------------------------------------

class SecureTransportTest : public ::testing::Test {
protected:
    // The skip comes before any global state is touched. TearDown relies on this: a null FAccount
    // tells it that nothing was set up.
    void SetUp() override {
        if (!SystemAccount::CanCreate())
            GTEST_SKIP() << "needs root: the servers log in a system account that the test "
                            "creates";
        // Tests overwrite FTPHost and the credentials in the global ConnectorSettings; the copy
        // lets TearDown put them back.
        FSaved = ConnectorSettings;
        // ExeDir is pointed at a fresh temporary folder, so FTPCAFilePath and KnownHostsPath start
        // out absent for every test.
        SetExeDir(FInstall.Path());
        SetLogDir(FLogDir.Path());
        SetTraceLogDir("");
        SetLogMachineInfo(false);
        ApplyLogLevel(9);
        InitLogging("FtpTransportTest", true);
        // The account is made last, after logging is running; its name and password become the FTP
        // credentials every test uses.
        FAccount = std::make_unique<SystemAccount>();
        ConnectorSettings.FTPUserName = FAccount->Name();
        ConnectorSettings.FTPPassword = FAccount->Password();
    }
    // Undo in reverse: stop logging, restore the settings, then remove the system account.
    void TearDown() override {
        if (!FAccount)
            return;
        DoneLogging();
        ConnectorSettings = FSaved;
        FAccount.reset();
    }

    // Creates APath with ABytes through a TAnsiTextStream and hands the stream back, so the caller
    // can pass both the path and the stream to TransmitBatch.
    std::unique_ptr<TAnsiTextStream> WriteBatch(const std::string &APath,
                                                const std::string &ABytes) {
        auto stream = std::make_unique<TAnsiTextStream>(
            std::make_unique<TFileStream>(APath, TFileMode::fmCreate));
        stream->Write(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
        return stream;
    }

    // Connects and uploads; the failure text, or "" when delivered.
    std::string Deliver(const std::string &AName, const std::string &ABytes) {
        // The batch file lives in FWork, under the same name the server should end up with.
        const std::string path = FWork.File(AName);
        auto stream = WriteBatch(path, ABytes);
        TVarnelFTP client;
        try {
            // A Connect failure arrives as EFTPError and a transmit failure as a false result.
            // Both record the failure kind in FLastKind; on success FLastKind keeps its ffOther
            // default.
            client.Connect();
        } catch (const EFTPError &e) {
            FLastKind = e.Failure();
            return e.what();
        }
        if (client.TransmitBatch(path, *stream))
            return "";
        FLastKind = client.LastFailureKind();
        return client.LastFailure();
    }

    // DoneLogging runs first so the log files are complete before every file in FLogDir is read
    // and joined. The tests use the result to check that the password never reached a log.
    std::string AllLogText() {
        DoneLogging();
        std::string all;
        for (const auto &entry : std::filesystem::directory_iterator(FLogDir.Path()))
            all += ReadWholeFile(entry.path().string());
        return all;
    }

    // Three separate folders keep trust files, logs and batch files apart, so listing one folder
    // does not see the others.
    TempDir FInstall; // ExeDir(): ftp-ca.pem and known_hosts live here
    TempDir FLogDir;
    TempDir FWork;
    TConnectorSettings FSaved;
    std::unique_ptr<SystemAccount> FAccount;
    // Stays ffOther unless Deliver saw a failure.
    TFTPFailure FLastKind = TFTPFailure::ffOther;
};

// --- FTP over TLS -----------------------------------------------------------

enum class TTrust { Trusted, NoCAFile, WrongName, BadCAFile };

// Implicit picks ftps rather than ftpes. Trust picks both the certificate the server presents and
// what is written at FTPCAFilePath.
struct TlsCase {
    const char *Name;
    bool Implicit;
    TTrust Trust;
};

// GoogleTest uses this to print the parameter by its name instead of its raw bytes.
void PrintTo(const TlsCase &c, std::ostream *os) {
    *os << c.Name;
}

// The shared secure-transport fixture, with a TlsCase as its parameter.
class TlsTransport : public SecureTransportTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTransport, DeliversOnlyToAServerWhoseCertificateIsTrustedAndNamesTheHost) {
    const TlsCase &c = GetParam();
    TestCertificates certificates;
    // For WrongName the server presents OtherCert while the CA file is still copied, so only the
    // host-name check can fail.
    const bool wrongName = c.Trust == TTrust::WrongName;
    VsftpdServer server(c.Implicit,
                        wrongName ? certificates.OtherCert() : certificates.GoodCert(),
                        wrongName ? certificates.OtherKey() : certificates.GoodKey());
    // Trusted and WrongName install the test CA. NoCAFile installs nothing. BadCAFile writes text
    // that is not a certificate.
    if (c.Trust == TTrust::Trusted || c.Trust == TTrust::WrongName)
        std::filesystem::copy_file(certificates.CA(), FTPCAFilePath());
    if (c.Trust == TTrust::BadCAFile)
        WriteWholeFile(FTPCAFilePath(), "not a certificate\n");
    ConnectorSettings.FTPHost = std::string(c.Implicit ? "ftps" : "ftpes") +
                                "://127.0.0.1:" + std::to_string(server.Port());
    // An earlier file at the final name shows two things: a refused connection leaves it
    // untouched, and a delivery replaces it.
    FAccount->WriteHomeFile("M12.csv", "the batch of yesterday\n");

    const std::string failure = Deliver("M12.csv", BatchLines);

    // The commands the server logged, in the order received.
    const auto commands = server.Commands();
    if (c.Trust == TTrust::Trusted) {
        EXPECT_EQ(failure, "");
        // ASCII type: the Unix server stores LF line ends.
        EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M12.csv")), UnixLines(BatchLines));
        // Passive mode, protected data, the ASCII type before the store.
        EXPECT_TRUE(std::count(commands.begin(), commands.end(), "PROT P") == 1 ||
                    c.Implicit);
        // A passive-mode command must appear, and no PORT or EPRT may appear.
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const std::string &s) {
            return s == "EPSV" || s == "PASV";
        }));
        EXPECT_FALSE(std::any_of(commands.begin(), commands.end(), [](const std::string &s) {
            return s.rfind("PORT", 0) == 0 || s.rfind("EPRT", 0) == 0;
        }));
        // The upload goes first to the hidden ".M12.csv.part". TYPE A must precede that STOR, and
        // RNTO to the final name must follow it.
        const auto stor = std::find(commands.begin(), commands.end(), "STOR .M12.csv.part");
        ASSERT_NE(stor, commands.end());
        EXPECT_NE(std::find(commands.begin(), stor, "TYPE A"), stor);
        EXPECT_NE(std::find(stor, commands.end(), "RNTO M12.csv"), commands.end());
        // Logging was at the level set in SetUp, yet the password must appear in no log file.
        EXPECT_FALSE(Contains(AllLogText(), FAccount->Password()));
        return;
    }
    // Every untrusted case reports ffTrust. The text then names the cause: the wrong host name,
    // the unusable CA file, or a certificate not trusted with the CA file's path.
    EXPECT_EQ(FLastKind, TFTPFailure::ffTrust) << failure;
    if (wrongName) {
        EXPECT_TRUE(Contains(failure, "TLS certificate does not name the host 127.0.0.1"))
            << failure;
    } else if (c.Trust == TTrust::BadCAFile) {
        EXPECT_TRUE(Contains(failure, FTPCAFilePath() + " cannot be used")) << failure;
    } else {
        EXPECT_TRUE(Contains(failure, "TLS certificate is not trusted")) << failure;
        EXPECT_TRUE(Contains(failure, FTPCAFilePath())) << failure;
    }
    // Nothing of the account went to a server that was not trusted.
    EXPECT_FALSE(std::any_of(commands.begin(), commands.end(),
                             [](const std::string &s) { return s.rfind("USER", 0) == 0; }));
    // The refused connection never got as far as USER, so the earlier file is unchanged.
    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M12.csv")), "the batch of yesterday\n");
}

// Seven cases; only the explicit transport is paired with an unreadable CA file. The lambda turns
// each case's Name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsTransport,
    ::testing::Values(TlsCase{"ExplicitTrustedThroughCAFile", false, TTrust::Trusted},
                      TlsCase{"ImplicitTrustedThroughCAFile", true, TTrust::Trusted},
                      TlsCase{"ExplicitUntrusted", false, TTrust::NoCAFile},
                      TlsCase{"ImplicitUntrusted", true, TTrust::NoCAFile},
                      TlsCase{"ExplicitCertificateForAnotherName", false, TTrust::WrongName},
                      TlsCase{"ImplicitCertificateForAnotherName", true, TTrust::WrongName},
                      TlsCase{"ExplicitUnreadableCAFile", false, TTrust::BadCAFile}),
    [](const ::testing::TestParamInfo<TlsCase> &info) { return info.param.Name; });

// HOST goes out in clear text before AUTH TLS, so that a server can choose
// the certificate of the virtual host; vsftpd does not know HOST and the
// session goes on.
TEST_F(SecureTransportTest, ExplicitTlsAnnouncesTheHostBeforeAuthAndUser) {
    // A successful ftpes delivery, used only to inspect the order of commands.
    TestCertificates certificates;
    VsftpdServer server(false, certificates.GoodCert(), certificates.GoodKey());
    std::filesystem::copy_file(certificates.CA(), FTPCAFilePath());
    ConnectorSettings.FTPHost = "ftpes://127.0.0.1:" + std::to_string(server.Port());

    EXPECT_EQ(Deliver("M13.csv", BatchLines), "");

    const auto commands = server.Commands();
    // At least three commands are required before indexing [0] and [1], so a short log fails the
    // test instead of reading out of range.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "HOST 127.0.0.1");
    EXPECT_EQ(commands[1], "AUTH TLS");
    // USER may come at any later point; only its presence is checked.
    const auto user = std::find(commands.begin(), commands.end(), "USER " + FAccount->Name());
    EXPECT_NE(user, commands.end());
}

// --- SFTP -------------------------------------------------------------------

class SftpTransport : public SecureTransportTest {
protected:
    // The base SetUp may skip; returning then avoids using the null FAccount and starting sshd.
    void SetUp() override {
        SecureTransportTest::SetUp();
        if (IsSkipped())
            return;
        // sshd is started for the test account, and every SFTP test points FTPHost at it.
        FServer = std::make_unique<SshdServer>(FAccount->Name());
        ConnectorSettings.FTPHost = "sftp://127.0.0.1:" + std::to_string(FServer->Port());
    }
    // The server is stopped before the base TearDown removes the account it serves.
    void TearDown() override {
        FServer.reset();
        SecureTransportTest::TearDown();
    }

    // known_hosts as the operator's own ssh would write it for this server.
    void TrustTheServer() {
        std::istringstream key(FServer->PublicKeyLine());
        std::string type, base64;
        key >> type >> base64;
        WriteWholeFile(KnownHostsPath(), "[127.0.0.1]:" + std::to_string(FServer->Port()) + " " +
                                             type + " " + base64 + "\n");
    }

    std::unique_ptr<SshdServer> FServer;
};

TEST_F(SftpTransport, DeliversTheBytesToAServerWithARecordedKey) {
    TrustTheServer();
    // The earlier file is 5000 bytes, longer than the batch. If the new bytes were written over it
    // without truncating, trailing 'o' bytes would remain and the equality below would fail.
    FAccount->WriteHomeFile("M20.csv", std::string(5000, 'o'));

    EXPECT_EQ(Deliver("M20.csv", BatchLines), "");

    // SFTP has no ASCII type: the CR LF lines arrive as they are.
    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M20.csv")), BatchLines);
    EXPECT_FALSE(Contains(AllLogText(), FAccount->Password()));
}

TEST_F(SftpTransport, AnUnknownHostKeyIsRefusedWithItsFingerprintAndTheWayToTrustIt) {
    // No known_hosts exists, so the server's key is unknown.
    const std::string failure = Deliver("M21.csv", BatchLines);

    EXPECT_EQ(FLastKind, TFTPFailure::ffTrust) << failure;
    // The failure gives the key type and the server's fingerprint, and names the -trusthost
    // command line that records it.
    EXPECT_TRUE(Contains(failure, "host key is not known: ssh-ed25519 key " +
                                      FServer->Fingerprint()))
        << failure;
    EXPECT_TRUE(Contains(failure, "VarnelRPro9Service -trusthost")) << failure;
    // Nothing was stored, and sshd's log shows no password attempt for the account.
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile("M21.csv")));
    // The password never went to the unknown server.
    EXPECT_FALSE(Contains(FServer->Log(), "password for " + FAccount->Name())) << FServer->Log();
}

TEST_F(SftpTransport, AChangedHostKeyIsRefused) {
    // known_hosts holds another key for this very host and port.
    TempDir other;
    // ssh-keygen makes a fresh ed25519 key pair with an empty passphrase in a temporary folder.
    // Its public key, recorded for the server's host and port, cannot match the server's key.
    ASSERT_EQ(RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                          other.File("key")}),
              0);
    std::istringstream key(ReadWholeFile(other.File("key.pub")));
    std::string type, base64;
    key >> type >> base64;
    WriteWholeFile(KnownHostsPath(),
                   "[127.0.0.1]:" + std::to_string(FServer->Port()) + " " + type + " " + base64 +
                       "\n");

    // Delivery must stop at the host-key check.
    const std::string failure = Deliver("M22.csv", BatchLines);

    EXPECT_EQ(FLastKind, TFTPFailure::ffTrust) << failure;
    EXPECT_TRUE(Contains(failure, "is NOT the one recorded")) << failure;
    EXPECT_TRUE(Contains(failure, FServer->Fingerprint())) << failure;
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile("M22.csv")));
}

// The key is trusted but the password is altered, so the failure kind is ffLogin, not ffTrust.
TEST_F(SftpTransport, AWrongPasswordIsRefused) {
    TrustTheServer();
    ConnectorSettings.FTPPassword = "not-" + FAccount->Password();

    const std::string failure = Deliver("M23.csv", BatchLines);

    EXPECT_EQ(FLastKind, TFTPFailure::ffLogin) << failure;
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile("M23.csv")));
}

// What -trusthost does: the key is read without a login, shown, recorded;
// after that the transport accepts the server.
TEST_F(SftpTransport, TrustingTheHostRecordsItsKey) {
    // An existing comment line and another host's entry, which must survive byte for byte.
    WriteWholeFile(KnownHostsPath(), "# kept\nother.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n");

    // Default TFTPTimeouts. The call returns what it found: key type, fingerprint, the file
    // written, and whether the key was already there.
    const TFTPHostKey first = TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{});

    EXPECT_EQ(first.KeyType, "ssh-ed25519");
    EXPECT_EQ(first.Fingerprint, FServer->Fingerprint());
    EXPECT_EQ(first.File, KnownHostsPath());
    EXPECT_FALSE(first.WasKnown);
    std::istringstream key(FServer->PublicKeyLine());
    std::string type, base64;
    key >> type >> base64;
    // The old content is kept and exactly one line for this host and port is appended.
    EXPECT_EQ(ReadWholeFile(KnownHostsPath()),
              "# kept\nother.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n[127.0.0.1]:" +
                  std::to_string(FServer->Port()) + " " + type + " " + base64 + "\n");
    // Reading the key needed no login.
    EXPECT_FALSE(Contains(FServer->Log(), "password for " + FAccount->Name())) << FServer->Log();

    // After recording, a normal delivery passes the host-key check.
    EXPECT_EQ(Deliver("M25.csv", BatchLines), "");
    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M25.csv")), BatchLines);

    // A second call reports the key as already known, with the same fingerprint.
    const TFTPHostKey again = TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{});
    EXPECT_TRUE(again.WasKnown);
    EXPECT_EQ(again.Fingerprint, first.Fingerprint);
}

// -trusthost in the package's layout: known_hosts in the program folder
// (only root may change it) is a link into the data folder (its group
// writes there). The key lands in the file the link names, which keeps its
// group and mode; the link stays. A link that a member of the group could
// have planted, or one in a folder that others may change, is not followed.
TEST_F(SftpTransport, TrustingTheHostWritesTheFileThePackagesLinkNamesAndFollowsNoOtherLink) {
    // The data folder is owned by root with group users and mode 02770, so the group can write
    // there and others have no access.
    TempDir data;
    const group *users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    ASSERT_EQ(chown(data.Path().c_str(), 0, users->gr_gid), 0);
    ASSERT_EQ(chmod(data.Path().c_str(), 02770), 0);
    // The real known_hosts is root:users with mode 0660. The name under ExeDir becomes a symlink
    // to it.
    const std::string real = data.File("known_hosts");
    WriteWholeFile(real, "# kept\n");
    ASSERT_EQ(chown(real.c_str(), 0, users->gr_gid), 0);
    ASSERT_EQ(chmod(real.c_str(), 0660), 0);
    ASSERT_EQ(symlink(real.c_str(), KnownHostsPath().c_str()), 0);
    // True only when link is a symlink whose stored target is exactly target.
    const auto isLinkTo = [](const std::string &link, const std::string &target) {
        return std::filesystem::is_symlink(link) && std::filesystem::read_symlink(link) == target;
    };

    // key.File reports the link's target, not the link.
    const TFTPHostKey key = TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{});
    EXPECT_EQ(key.File, real);
    EXPECT_TRUE(isLinkTo(KnownHostsPath(), real));
    std::istringstream line(FServer->PublicKeyLine());
    std::string type, base64;
    line >> type >> base64;
    EXPECT_EQ(ReadWholeFile(real), "# kept\n[127.0.0.1]:" + std::to_string(FServer->Port()) +
                                       " " + type + " " + base64 + "\n");
    // The group and mode are unchanged after the write, so the file was updated in place rather
    // than replaced by a new file with other ownership.
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, users->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // No sibling named "known_hosts." plus a suffix may be left in either folder, such as a
    // temporary file from writing.
    for (const std::string &folder : {FInstall.Path(), data.Path()})
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find("known_hosts."), std::string::npos)
                << entry.path();
    // Delivery reads the key through the link.
    EXPECT_EQ(Deliver("M26.csv", BatchLines), "");

    // Planted in the data folder: the link and what it names stay as they are.
    const std::string victim = FWork.File("victim");
    WriteWholeFile(victim, "victim\n");
    std::filesystem::remove(real);
    ASSERT_EQ(symlink(victim.c_str(), real.c_str()), 0);
    EXPECT_THROW(TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{}), EFTPError);
    EXPECT_EQ(ReadWholeFile(victim), "victim\n");
    EXPECT_TRUE(isLinkTo(real, victim));

    // A program folder that others than root may change.
    std::filesystem::remove(real);
    WriteWholeFile(real, "");
    ASSERT_EQ(chmod(FInstall.Path().c_str(), 0775), 0);
    EXPECT_THROW(TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{}), EFTPError);
    // The folder is restored to 0700 after the check, so that the assertions that follow run in
    // the normal layout.
    ASSERT_EQ(chmod(FInstall.Path().c_str(), 0700), 0);
    EXPECT_EQ(ReadWholeFile(real), "");
    EXPECT_TRUE(isLinkTo(KnownHostsPath(), real));
}

// A FIFO planted as known_hosts or ftp-ca.pem: the connection and -trusthost
// are refused at once, naming the file, instead of waiting on it for good.
TEST_F(SftpTransport, AFifoAsATrustFileIsRefused) {
    {
        // The block limits the FIFO at KnownHostsPath to the SFTP checks, which come first. Both
        // delivery and TrustFTPHostKey must refuse it by path and as "not a regular file", and it
        // must still be a FIFO afterwards.
        PlantedFifo fifo(KnownHostsPath());
        ASSERT_TRUE(fifo.Created());
        const std::string failure = Deliver("M36.csv", BatchLines);
        EXPECT_TRUE(Contains(failure, KnownHostsPath())) << failure;
        EXPECT_TRUE(Contains(failure, "not a regular file")) << failure;
        try {
            TrustFTPHostKey(ConnectorSettings.FTPHost, TFTPTimeouts{});
            ADD_FAILURE() << "recorded";
        } catch (const EFTPError &e) {
            EXPECT_TRUE(Contains(e.what(), "not a regular file")) << e.what();
        }
        EXPECT_TRUE(std::filesystem::is_fifo(KnownHostsPath()));
        EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile("M36.csv")));
    }
    // The second part runs with a FIFO as the CA file for an explicit TLS connection.
    TestCertificates certificates;
    VsftpdServer server(false, certificates.GoodCert(), certificates.GoodKey());
    PlantedFifo fifo(FTPCAFilePath());
    ASSERT_TRUE(fifo.Created());
    ConnectorSettings.FTPHost = "ftpes://127.0.0.1:" + std::to_string(server.Port());
    const std::string failure = Deliver("M37.csv", BatchLines);
    EXPECT_TRUE(Contains(failure, FTPCAFilePath())) << failure;
    EXPECT_TRUE(Contains(failure, "not a regular file")) << failure;
}

// --- whole or nothing at the partner, on every transport ---------------------

enum class TPartner { PlainVsftpd, TlsVsftpd, Sshd };

// Names which server runs; the Name doubles as the test name.
struct PartnerCase {
    const char *Name;
    TPartner Server;
};

void PrintTo(const PartnerCase &c, std::ostream *os) {
    *os << c.Name;
}

// Runs the same whole-or-nothing checks against plain FTP, explicit TLS and SFTP.
class PartnerFolder : public SecureTransportTest,
                      public ::testing::WithParamInterface<PartnerCase> {
protected:
    // Starts the case's server with a restriction (vsftpd.conf lines, or
    // options of sshd's SFTP server) and points the settings at it.
    void StartServer(const std::string &AVsftpdExtra, const std::string &ASftpOptions) {
        // Each branch also sets up trust. Plain vsftpd gets no certificate. TLS installs the test
        // CA, which FCertificates keeps alive for the test. sshd gets its key written to
        // known_hosts.
        switch (GetParam().Server) {
        case TPartner::PlainVsftpd:
            FVsftpd = std::make_unique<VsftpdServer>(false, "", "", AVsftpdExtra);
            ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(FVsftpd->Port());
            break;
        case TPartner::TlsVsftpd:
            FCertificates = std::make_unique<TestCertificates>();
            std::filesystem::copy_file(FCertificates->CA(), FTPCAFilePath());
            FVsftpd = std::make_unique<VsftpdServer>(false, FCertificates->GoodCert(),
                                                     FCertificates->GoodKey(), AVsftpdExtra);
            ConnectorSettings.FTPHost = "ftpes://127.0.0.1:" + std::to_string(FVsftpd->Port());
            break;
        case TPartner::Sshd: {
            FSshd = std::make_unique<SshdServer>(FAccount->Name(), ASftpOptions);
            std::istringstream key(FSshd->PublicKeyLine());
            std::string type, base64;
            key >> type >> base64;
            WriteWholeFile(KnownHostsPath(), "[127.0.0.1]:" + std::to_string(FSshd->Port()) +
                                                 " " + type + " " + base64 + "\n");
            ConnectorSettings.FTPHost = "sftp://127.0.0.1:" + std::to_string(FSshd->Port());
            break;
        }
        }
    }
    // Both servers are stopped before the base TearDown removes the account.
    void TearDown() override {
        FVsftpd.reset();
        FSshd.reset();
        SecureTransportTest::TearDown();
    }
    bool Sftp() const { return GetParam().Server == TPartner::Sshd; }
    // The batch as the server stores it: FTP's ASCII type gives LF lines on
    // a Unix server, SFTP keeps the bytes.
    std::string Stored(const std::string &ABatch) const {
        // For example, "1\r\n" is expected as "1\n" over FTP and as "1\r\n" over SFTP.
        return Sftp() ? ABatch : UnixLines(ABatch);
    }
    // Uploads ABytes as AName with AOnWork watching the progress; the
    // failure text, or "" when delivered.
    std::string Upload(const std::string &AName, const std::string &ABytes,
                       const std::function<void(std::int64_t)> &AOnWork) {
        // Unlike Deliver, a Connect exception is not caught here and fails the test. OnFTPWork
        // forwards each progress count to AOnWork; an exception thrown there ends up in the
        // failure text, as the broken-off test shows.
        const std::string path = FWork.File(AName);
        auto stream = WriteBatch(path, ABytes);
        TVarnelFTP client;
        client.Connect();
        client.OnFTPWork = [&](TVarnelFTP &, TWorkMode, std::int64_t ACount) { AOnWork(ACount); };
        return client.TransmitBatch(path, *stream) ? "" : client.LastFailure();
    }
    // DoneLogging runs first so every line is on disk. Only lines with the given tag and the area
    // "TVarnelFTP.TransmitBatch" are kept.
    std::vector<std::string> LogLinesOf(const std::string &ATag) {
        std::vector<std::string> result;
        DoneLogging();
        for (const TLogLine &line : ReadLogDirLines(FLogDir.Path()))
            if (line.Tag == ATag && line.Area == "TVarnelFTP.TransmitBatch")
                result.push_back(line.Message);
        return result;
    }

    std::unique_ptr<TestCertificates> FCertificates;
    std::unique_ptr<VsftpdServer> FVsftpd;
    std::unique_ptr<SshdServer> FSshd;
};

// The earlier batch at the partner; it has a single LF line, so it reads the same over every
// transport.
const std::string OldBatch = "1.1,0012345678905,7,Old\n";

// 40000 lines of 26 bytes each, so 1,040,000 bytes: large enough for the watcher to see the name
// while the upload runs.
std::string NewBatch() {
    std::string batch;
    for (int i = 0; i < 40000; ++i)
        batch += "1.1,0012345678905,12,New\r\n";
    return batch;
}

// Passes the server no restrictions, so the normal temporary-name-then-rename path runs.
TEST_P(PartnerFolder, WhileAThrottledUploadRunsTheFinalNameHoldsOnlyWholeBatches) {
    StartServer("", "");
    FAccount->WriteHomeFile("M30.csv", OldBatch);
    const std::string batch = NewBatch();

    // Samples the content under M30.csv, and any other names in the home folder, for as long as
    // the upload runs.
    PartnerWatcher watcher(FAccount->Home(), "M30.csv");
    // The throttle is given half the batch size, 520,000.
    UploadThrottle throttle(static_cast<std::int64_t>(batch.size()) / 2); // 2 s
    EXPECT_EQ(Upload("M30.csv", batch, [&](std::int64_t ACount) { throttle(ACount); }), "");
    watcher.Stop();

    const std::vector<std::string> seen = watcher.Contents();
    // The first sample must be the old batch and the last the new batch as stored.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), OldBatch);
    EXPECT_EQ(seen.back(), Stored(batch));
    for (const std::string &content : seen) {
        // OpenSSH's server does not rename over a file: the old one is
        // moved aside and the rename follows at once, so there may be a
        // moment without a file, never one with a part.
        const bool absentAllowed = Sftp() && content == PartnerWatcher::Absent;
        EXPECT_TRUE(content == OldBatch || content == Stored(batch) || absentAllowed)
            << "a partial file of " << content.size() << " bytes under the final name";
    }
    // The old batch moved aside may be seen for a moment.
    std::set<std::string> others = watcher.OtherNames();
    if (Sftp())
        others.erase(".M30.csv.old");
    EXPECT_EQ(others, std::set<std::string>{".M30.csv.part"});
    // Neither temporary name is left once the upload is done.
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile(".M30.csv.part")));
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile(".M30.csv.old")));
    // The info line names the rename; the SFTP form adds that the old file was moved aside first.
    const std::vector<std::string> infos = LogLinesOf(LogTagInfo);
    const std::string renamed = "Renamed .M30.csv.part to M30.csv on the FTP server";
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        Sftp() ? renamed + " (after moving the old M30.csv aside, as the "
                                           "server does not rename over a file)."
                               : renamed + "."),
              infos.end());
}

// The observer throws on the first positive count, so the upload stops after data has started to
// flow.
TEST_P(PartnerFolder, AnUploadBrokenOffLeavesThePreviousBatchAndNoTemporaryFile) {
    StartServer("", "");
    FAccount->WriteHomeFile("M31.csv", OldBatch);

    const std::string failure = Upload("M31.csv", NewBatch(), [](std::int64_t ACount) {
        if (ACount > 0)
            throw std::runtime_error("observer gave up");
    });

    // The failure text carries the observer's message. The old batch is untouched, and the .part
    // file was deleted and logged.
    EXPECT_TRUE(Contains(failure, "observer gave up")) << failure;
    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M31.csv")), OldBatch);
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile(".M31.csv.part")));
    const std::vector<std::string> infos = LogLinesOf(LogTagInfo);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Deleted the incomplete .M31.csv.part on the FTP server."),
              infos.end());
}

// vsftpd refuses RNFR with "550 Permission denied."; sshd's SFTP server
// answers the rename with "permission denied".
TEST_P(PartnerFolder, AServerThatForbidsRenamesStillGetsTheBatch) {
    // vsftpd denies RNFR and RNTO, and sshd's SFTP server is started with its rename requests
    // prohibited.
    StartServer("cmds_denied=RNFR,RNTO\n", "-P rename,posix-rename");
    FAccount->WriteHomeFile("M32.csv", OldBatch);

    // The upload still succeeds: the batch ends up under the final name and no .part remains.
    EXPECT_EQ(Upload("M32.csv", BatchLines, [](std::int64_t) {}), "");

    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M32.csv")), Stored(BatchLines));
    EXPECT_FALSE(std::filesystem::exists(FAccount->HomeFile(".M32.csv.part")));
    const std::vector<std::string> warnings = LogLinesOf(LogTagWarning);
    // Exactly one warning. It starts with the refused rename and quotes the server's reason;
    // "ermission denied" matches either capitalisation.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("The FTP server refused to rename .M32.csv.part to M32.csv (", 0),
              0u)
        << warnings[0];
    EXPECT_TRUE(Contains(warnings[0], Sftp() ? "ermission denied" : "\"550 Permission denied"))
        << warnings[0];
}

// Each server kind runs all three PartnerFolder tests.
INSTANTIATE_TEST_SUITE_P(Servers, PartnerFolder,
                         ::testing::Values(PartnerCase{"PlainVsftpd", TPartner::PlainVsftpd},
                                           PartnerCase{"ExplicitTlsVsftpd", TPartner::TlsVsftpd},
                                           PartnerCase{"Sshd", TPartner::Sshd}),
                         [](const ::testing::TestParamInfo<PartnerCase> &info) {
                             return info.param.Name;
                         });

// vsftpd that hides "*.part" files (deny_file) refuses the temporary name:
// the batch goes under its final name, with one WARNING.
TEST_F(SecureTransportTest, AServerThatRefusesTheTemporaryNameStillGetsTheBatch) {
    // vsftpd hides and refuses "*.part" names, so the temporary upload name is rejected.
    VsftpdServer server(false, "", "", "deny_file={*.part}\n");
    ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(server.Port());
    FAccount->WriteHomeFile("M33.csv", OldBatch);

    EXPECT_EQ(Deliver("M33.csv", BatchLines), "");

    // The batch still arrives under its final name, and the log records both the refusal and the
    // fallback.
    EXPECT_EQ(ReadWholeFile(FAccount->HomeFile("M33.csv")), UnixLines(BatchLines));
    const std::string log = AllLogText();
    EXPECT_TRUE(Contains(log, "The FTP server refused the temporary name .M33.csv.part ("))
        << log;
    EXPECT_TRUE(Contains(log, "M33.csv is stored under its final name instead")) << log;
}

// Only sftp settings can have a host key recorded; plain, ftpes and ftps settings are refused with
// ffHost before any connection is attempted.
TEST(TrustFTPHostKey, RefusesASettingThatIsNotSftp) {
    for (const char *setting : {"127.0.0.1:21", "ftpes://127.0.0.1", "ftps://127.0.0.1"}) {
        SCOPED_TRACE(setting);
        try {
            TrustFTPHostKey(setting, TFTPTimeouts{});
            ADD_FAILURE() << "accepted";
        } catch (const EFTPError &e) {
            EXPECT_EQ(e.Failure(), TFTPFailure::ffHost);
        }
    }
}

} // namespace
