#include "uVarnelFTP.h"

#include "uFTPHostKey.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr const char *TransmitArea = "TVarnelFTP.TransmitBatch";

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long WholeSeconds(std::chrono::milliseconds AValue) {
    const auto ms = AValue.count();
    return ms <= 1000 ? 1L : static_cast<long>((ms + 999) / 1000);
}

long AtLeastOneMs(std::chrono::milliseconds AValue) {
    return AValue.count() < 1 ? 1L : static_cast<long>(AValue.count());
}

std::string Masked(std::string AText, const std::string &APassword) {
    if (APassword.empty())
        return AText;
    for (std::size_t at = AText.find(APassword); at != std::string::npos;
         at = AText.find(APassword, at + 6))
        AText.replace(at, APassword.size(), "******");
    return AText;
}

TFTPFailure FailureOf(CURLcode ACode, bool AConnecting) {
    switch (ACode) {
    case CURLE_LOGIN_DENIED:
        return TFTPFailure::ffLogin;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return TFTPFailure::ffTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return TFTPFailure::ffTrust;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
        return TFTPFailure::ffConnect;
    default:
        break;
    }
    // Whatever else goes wrong before the login is done leaves us without a
    // usable connection.
    if (AConnecting)
        return TFTPFailure::ffConnect;
    switch (ACode) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_QUOTE_ERROR:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SSH:
        return TFTPFailure::ffTransfer;
    default:
        return TFTPFailure::ffOther;
    }
}

std::string LimitText(std::chrono::milliseconds AValue) {
    const auto ms = AValue.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The one place where a curl result becomes our exception. ALimits names
// the waits that can have run out, for a time-out; AExplanation, when there
// is one, says in our words what went wrong (a refused certificate, host key
// or data connection).
EFTPError FTPErrorFromCurl(CURLcode ACode, bool AConnecting, const std::string &AAction,
                           const char *AErrorBuffer, const std::string &ALastReply,
                           const std::string &ALimits, const std::string &APassword,
                           const std::string &AExplanation) {
    std::string message = AAction + " failed: " + curl_easy_strerror(ACode);
    // curl 7.88 leaves a stray "sa_addr inet_ntop() failed" in the buffer
    // when it sets up an active data connection; it says nothing about the
    // failure that followed.
    if (AErrorBuffer && *AErrorBuffer && message.find(AErrorBuffer) == std::string::npos &&
        !std::strstr(AErrorBuffer, "inet_ntop() failed"))
        message += std::string(" (") + AErrorBuffer + ")";
    const TFTPFailure failure = FailureOf(ACode, AConnecting);
    if (!AExplanation.empty())
        message += ": " + AExplanation;
    if (failure == TFTPFailure::ffTimeout && !ALimits.empty())
        message += " [" + ALimits + "]";
    if (!ALastReply.empty())
        message += "; last reply of the server: \"" + ALastReply + "\"";
    return EFTPError(failure, Masked(message, APassword), static_cast<int>(ACode));
}

std::string RemoteFileName(const std::string &APath) {
    const std::size_t slash = APath.find_last_of('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

struct TScheme {
    const char *Prefix;
    const char *Name;
    TFTPTransport Transport;
    int DefaultPort;
};

constexpr TScheme Schemes[] = {
    {"ftp://", "ftp", TFTPTransport::ftPlain, 21},
    {"ftpes://", "ftpes", TFTPTransport::ftExplicitTLS, 21},
    {"ftps://", "ftps", TFTPTransport::ftImplicitTLS, 990},
    {"sftp://", "sftp", TFTPTransport::ftSFTP, 22},
};

// The scheme in front of a setting; nullptr when there is none. AUnknown is
// set for a "name://" that is not one of ours.
const TScheme *SchemeOf(const std::string &AValue, bool *AUnknown = nullptr) {
    for (const TScheme &scheme : Schemes)
        if (strncasecmp(AValue.c_str(), scheme.Prefix, std::strlen(scheme.Prefix)) == 0)
            return &scheme;
    if (AUnknown)
        *AUnknown = AValue.find("://") != std::string::npos;
    return nullptr;
}

bool IsTLS(TFTPTransport ATransport) {
    return ATransport == TFTPTransport::ftExplicitTLS ||
           ATransport == TFTPTransport::ftImplicitTLS;
}

// An address as text, for messages.
std::string AddressText(const sockaddr_storage &AAddress) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (AAddress.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(AAddress).sin_addr, text,
                  sizeof text);
    else if (AAddress.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(AAddress).sin6_addr, text,
                  sizeof text);
    return text;
}

// The 16 bytes of an address, an IPv4 one in its IPv6-mapped form, so that
// both forms of one address compare equal.
bool AddressBytes(const sockaddr_storage &AAddress, unsigned char (&AOut)[16]) {
    if (AAddress.ss_family == AF_INET) {
        std::memset(AOut, 0, 10);
        AOut[10] = AOut[11] = 0xFF;
        std::memcpy(AOut + 12, &reinterpret_cast<const sockaddr_in &>(AAddress).sin_addr, 4);
        return true;
    }
    if (AAddress.ss_family == AF_INET6) {
        std::memcpy(AOut, &reinterpret_cast<const sockaddr_in6 &>(AAddress).sin6_addr, 16);
        return true;
    }
    return false;
}

bool SameHost(const sockaddr_storage &A, const sockaddr_storage &B) {
    unsigned char a[16], b[16];
    return AddressBytes(A, a) && AddressBytes(B, b) && std::memcmp(a, b, 16) == 0;
}

bool IsFinalReplyLine(const std::string &ALine) {
    return ALine.size() >= 3 && std::isdigit(static_cast<unsigned char>(ALine[0])) &&
           std::isdigit(static_cast<unsigned char>(ALine[1])) &&
           std::isdigit(static_cast<unsigned char>(ALine[2])) &&
           (ALine.size() == 3 || ALine[3] == ' ');
}

} // namespace

TFTPAddress ParseFTPHost(const std::string &AValue) {
    auto bad = [&](const std::string &why) {
        return EFTPError(TFTPFailure::ffHost,
                         "FTP host setting \"" + AValue + "\" cannot be used: " + why);
    };
    std::string text = AValue;
    TFTPAddress result;
    bool unknownScheme = false;
    if (const TScheme *scheme = SchemeOf(text, &unknownScheme)) {
        text.erase(0, std::strlen(scheme->Prefix));
        result.Transport = scheme->Transport;
        result.Port = scheme->DefaultPort;
    } else if (unknownScheme) {
        throw bad("only ftp://, ftpes://, ftps:// and sftp:// may stand in front of the host");
    }
    while (!text.empty() && text.back() == '/')
        text.pop_back();

    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            throw bad("the \"[\" of an IPv6 address is not closed");
        result.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw bad("only \":port\" may follow an IPv6 address");
            portText = rest.substr(1);
            hasPort = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        result.Host = text; // a bare IPv6 address carries no port
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        result.Host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        hasPort = true;
    } else {
        result.Host = text;
    }

    if (result.Host.empty())
        throw bad("no host name");
    for (unsigned char c : result.Host)
        if (c <= ' ' || c == 0x7F || std::strchr("/@?#\\[]", c))
            throw bad("the host name holds a character that no host name has");
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            throw bad("the port is not a number");
        result.Port = std::stoi(portText);
        if (result.Port < 1 || result.Port > 65535)
            throw bad("the port is not between 1 and 65535");
    }
    return result;
}

std::string FTPTransportName(const std::string &AServerSetting) {
    const TScheme *scheme = SchemeOf(AServerSetting);
    return scheme ? scheme->Name : "ftp";
}

std::string FTPHostPortText(const TFTPAddress &AAddress) {
    const bool v6 = AAddress.Host.find(':') != std::string::npos;
    return (v6 ? "[" + AAddress.Host + "]" : AAddress.Host) + ":" + std::to_string(AAddress.Port);
}

// One curl handle with the state its callbacks share with the client.
struct TVarnelFTP::TSession {
    CURL *Curl = nullptr;
    curl_slist *PreQuote = nullptr;
    curl_slist *Quote = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TVarnelFTP *Owner = nullptr;
    TFTPTransport Transport = TFTPTransport::ftPlain;

    // Seen on the control connection.
    bool Greeted = false;
    bool LoggedIn = false;
    std::string LastReply;
    // A successful Connect.
    bool Open = false;

    // The sockets curl has opened for connections and not yet closed; the
    // newest one is the control connection while the greeting comes in.
    std::vector<curl_socket_t> Sockets;
    // The server's address on the control connection.
    sockaddr_storage ServerAddress{};
    bool HaveServerAddress = false;
    // "HOST <name>\r\n", empty where HOST is not sent.
    std::string HostCommand;
    std::chrono::milliseconds HostWait{60000};
    // Why the HOST exchange ended the connection; whether the answer's
    // time ran out.
    std::string HostFailure;
    bool HostTimedOut = false;
    // A data connection from elsewhere than the server, refused.
    std::string RefusedPeer;
    // What was wrong with the server's host key or our CA file.
    std::string TrustProblem;
    std::string CAFile;

    // The store: STOR was sent, and whether its first answer refused it.
    bool StoreSent = false;
    bool StoreAnswered = false;
    bool StoreRefused = false;

    // Upload source.
    TStream *Source = nullptr;
    bool PrevCR = false;
    std::vector<char> Scratch;
    curl_off_t ReportedUp = 0;
    curl_off_t ReportedDown = 0;
    // What a callback threw; it is thrown again once curl has returned.
    std::exception_ptr Failure;

    ~TSession() {
        if (Curl) {
            curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 1L);
            curl_easy_cleanup(Curl); // sends QUIT on a live connection
        }
        curl_slist_free_all(PreQuote);
        curl_slist_free_all(Quote);
    }

    // The current control connection's socket, or CURL_SOCKET_BAD.
    curl_socket_t ControlSocket() const {
        return Sockets.empty() ? CURL_SOCKET_BAD : Sockets.back();
    }

    // Sends HOST on the control connection and reads its answer there,
    // before curl goes on with the login: curl has no command of its own
    // before USER. Any complete answer lets the session go on (a server
    // that does not know HOST refuses it with 500, 502 or, before a login,
    // 530). No answer within the reply time ends the connection.
    void AnnounceHost() {
        const curl_socket_t sock = ControlSocket();
        if (sock == CURL_SOCKET_BAD)
            return;
        const auto deadline = std::chrono::steady_clock::now() + HostWait;
        auto waitFor = [&](short AEvents) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                pollfd pfd{sock, AEvents, 0};
                const int ready = poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(
                                                     left.count(), 1000 * 1000)));
                if (ready > 0)
                    return true;
                if (ready < 0 && errno != EINTR)
                    return false;
            }
        };
        auto fail = [&](const std::string &AWhy) {
            HostFailure = AWhy;
            // curl finds the connection closed at once and gives up.
            shutdown(sock, SHUT_RDWR);
        };

        std::size_t sent = 0;
        while (sent < HostCommand.size()) {
            if (!waitFor(POLLOUT))
                return fail("the HOST command could not be sent");
            const ssize_t n = send(sock, HostCommand.data() + sent, HostCommand.size() - sent,
                                   MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return fail("the HOST command could not be sent: " +
                            std::string(std::strerror(errno)));
            sent += static_cast<std::size_t>(n);
        }

        std::string pending;
        for (;;) {
            std::size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                while (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (IsFinalReplyLine(line)) {
                    if (line[0] == '1')
                        continue; // a preliminary answer; the real one follows
                    LastReply = line;
                    return;
                }
            }
            if (!waitFor(POLLIN)) {
                HostTimedOut = true;
                return fail("the server did not answer HOST within " + LimitText(HostWait));
            }
            char buffer[512];
            const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return fail("the server closed the connection after HOST");
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

// Callbacks from curl; none lets an exception through curl's C frames.
struct TVarnelFTPCallbacks {
    static int Debug(CURL *, curl_infotype AType, char *AData, size_t ASize, void *AUser) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        if (AType == CURLINFO_HEADER_OUT) {
            // Only the start of a store is of interest; what we send (the
            // password among it) is kept nowhere.
            if (ASize >= 5 && strncasecmp(AData, "STOR ", 5) == 0) {
                session->StoreSent = true;
                session->StoreAnswered = false;
                session->StoreRefused = false;
            }
            return 0;
        }
        if (AType != CURLINFO_HEADER_IN)
            return 0;
        std::string line(AData, ASize);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        session->LastReply = line;
        const bool final = IsFinalReplyLine(line);
        if (line.compare(0, 3, "220") == 0) {
            // A 220 answers nothing that we send: it is the greeting of a
            // new control connection.
            session->Greeted = true;
            if (final)
                TVarnelFTPCallbacks::Greeting(*session);
        } else if (line.compare(0, 3, "230") == 0 || line.compare(0, 3, "202") == 0) {
            session->LoggedIn = true;
        }
        if (final && session->StoreSent && !session->StoreAnswered) {
            session->StoreAnswered = true;
            session->StoreRefused = line[0] == '4' || line[0] == '5';
        }
        return 0;
    }

    static void Greeting(TVarnelFTP::TSession &ASession) {
        const curl_socket_t sock = ASession.ControlSocket();
        if (sock != CURL_SOCKET_BAD) {
            socklen_t len = sizeof ASession.ServerAddress;
            ASession.HaveServerAddress =
                getpeername(sock, reinterpret_cast<sockaddr *>(&ASession.ServerAddress),
                            &len) == 0;
        }
        if (!ASession.HostCommand.empty())
            ASession.AnnounceHost();
    }

    static int SocketOption(void *AUser, curl_socket_t ASocket, curlsocktype APurpose) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        if (APurpose == CURLSOCKTYPE_IPCXN) {
            session->Sockets.push_back(ASocket);
            return CURL_SOCKOPT_OK;
        }
        if (APurpose != CURLSOCKTYPE_ACCEPT)
            return CURL_SOCKOPT_OK;
        // An active-mode data connection: take it only from the server.
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const bool known = getpeername(ASocket, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
        if (known && session->HaveServerAddress && SameHost(peer, session->ServerAddress))
            return CURL_SOCKOPT_OK;
        const std::string from = known ? AddressText(peer) : std::string("an unknown address");
        const std::string server = session->HaveServerAddress
                                       ? AddressText(session->ServerAddress)
                                       : std::string("(address unknown)");
        session->RefusedPeer = "a data connection from " + from +
                               " was refused: only the FTP server " + server + " may connect";
        try {
            LogMessage(0,
                       "Refused a data connection from " + from + ": only the FTP server " +
                           server + " may connect",
                       LogTagWarning, TransmitArea);
        } catch (...) {
        }
        return CURL_SOCKOPT_ERROR;
    }

    static int CloseSocket(void *AUser, curl_socket_t ASocket) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        auto &sockets = session->Sockets;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), ASocket), sockets.end());
        return close(ASocket);
    }

    // Adds the certificates of ftp-ca.pem to those curl trusts already.
    static CURLcode SSLContext(CURL *, void *ASSLContext, void *AUser) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        if (session->CAFile.empty())
            return CURLE_OK;
        X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ASSLContext));
        ERR_clear_error();
        if (!store || X509_STORE_load_locations(store, session->CAFile.c_str(), nullptr) != 1) {
            char reason[256] = "no certificate found";
            if (const unsigned long err = ERR_peek_last_error())
                ERR_error_string_n(err, reason, sizeof reason);
            ERR_clear_error();
            session->TrustProblem = session->CAFile + " cannot be used: " + reason;
            return CURLE_SSL_CACERT_BADFILE;
        }
        return CURLE_OK;
    }

    // Checks the SSH server's host key against known_hosts.
    static int HostKey(CURL *, const curl_khkey *, const curl_khkey *AFound, curl_khmatch AMatch,
                       void *AUser) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        // The SSH server has answered: as far as a greeting goes, it greeted.
        session->Greeted = true;
        if (AMatch == CURLKHMATCH_OK)
            return CURLKHSTAT_FINE;
        std::string key;
        if (AFound && AFound->key)
            key.assign(AFound->key, AFound->len ? AFound->len : std::strlen(AFound->key));
        const std::string shown = SSHKeyTypeName(key) + " key " + SSHKeyFingerprint(key);
        const std::string file = KnownHostsPath();
        if (AMatch == CURLKHMATCH_MISMATCH)
            session->TrustProblem = "the server's SSH host key (" + shown +
                                    ") is NOT the one recorded for it in " + file +
                                    "; someone may be impersonating the server. If the server's "
                                    "key was changed on purpose, run VarnelRPro9Service "
                                    "-trusthost to record the new key";
        else
            session->TrustProblem = "the server's SSH host key is not known: " + shown +
                                    ". If that is the server's key, run VarnelRPro9Service "
                                    "-trusthost to record it in " + file;
        return CURLKHSTAT_REJECT;
    }

    // Fills curl's buffer from the stream in the network form of ASCII:
    // a bare LF goes out as CR LF, everything else as it stands. Half of the
    // buffer is read so that the doubling always fits.
    static size_t Read(char *ABuffer, size_t ASize, size_t ACount, void *AUser) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        try {
            const size_t room = ASize * ACount;
            const size_t want = room / 2;
            if (want == 0)
                return 0;
            session->Scratch.resize(want);
            const std::int32_t got =
                session->Source->Read(session->Scratch.data(), static_cast<std::int32_t>(want));
            size_t out = 0;
            for (std::int32_t i = 0; i < got; ++i) {
                const char c = session->Scratch[static_cast<size_t>(i)];
                if (c == '\n' && !session->PrevCR)
                    ABuffer[out++] = '\r';
                ABuffer[out++] = c;
                session->PrevCR = c == '\r';
            }
            return out;
        } catch (...) {
            session->Failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    static int Progress(void *AUser, curl_off_t, curl_off_t ADownNow, curl_off_t,
                        curl_off_t AUpNow) {
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        // Work is reported for transfers only, not for the login.
        if (!session->Source)
            return 0;
        try {
            if (ADownNow != session->ReportedDown) {
                session->ReportedDown = ADownNow;
                session->Owner->DoWork(TWorkMode::wmRead, ADownNow);
            }
            if (AUpNow != session->ReportedUp) {
                session->ReportedUp = AUpNow;
                session->Owner->DoWork(TWorkMode::wmWrite, AUpNow);
            }
            return 0;
        } catch (...) {
            session->Failure = std::current_exception();
            return 1; // aborts the transfer
        }
    }
};

TVarnelFTP::TVarnelFTP()
    : FHostSetting(ConnectorSettings.FTPHost), FUserName(ConnectorSettings.FTPUserName),
      FPassword(ConnectorSettings.FTPPassword) {
    try {
        FAddress = ParseFTPHost(FHostSetting);
        FAddressValid = true;
    } catch (const EFTPError &) {
        // Connect reports it; creating a client never fails.
        FAddress.Host = FHostSetting;
    }
}

TVarnelFTP::~TVarnelFTP() {
    CloseSession(false);
}

void TVarnelFTP::Status(const std::string &AText) {
    if (OnStatus)
        OnStatus(*this, AText);
}

void TVarnelFTP::DoWork(TWorkMode AWorkMode, std::int64_t ACount) {
    if (AWorkMode == TWorkMode::wmRead)
        FBytesRead = ACount;
    else
        FBytesWritten = ACount;
    if (OnFTPWork)
        OnFTPWork(*this, AWorkMode, ACount);
}

std::string TVarnelFTP::BaseURL() const {
    switch (FAddress.Transport) {
    case TFTPTransport::ftImplicitTLS:
        return "ftps://" + FTPHostPortText(FAddress) + "/";
    case TFTPTransport::ftSFTP:
        // "/~/" is the login directory.
        return "sftp://" + FTPHostPortText(FAddress) + "/~/";
    case TFTPTransport::ftPlain:
    case TFTPTransport::ftExplicitTLS:
        break;
    }
    return "ftp://" + FTPHostPortText(FAddress) + "/";
}

// What the client explains about a failure, besides curl's own words.
std::string TVarnelFTP::Explanation(int ACode) const {
    const TSession &session = *FSession;
    if (!session.HostFailure.empty())
        return session.HostFailure;
    if (!session.RefusedPeer.empty())
        return session.RefusedPeer;
    if (!session.TrustProblem.empty())
        return session.TrustProblem;
    if (ACode == CURLE_PEER_FAILED_VERIFICATION && IsTLS(FAddress.Transport)) {
        if (std::strstr(session.ErrorBuffer, "subject name") ||
            std::strstr(session.ErrorBuffer, "common name"))
            return "the server's TLS certificate does not name the host " + FAddress.Host +
                   "; use the host name that the certificate names";
        return "the server's TLS certificate is not trusted; if you trust its issuer, add the "
               "issuer's certificate (PEM) to " +
               FTPCAFilePath();
    }
    return "";
}

void TVarnelFTP::Connect() {
    CloseSession(true);
    if (!FAddressValid)
        FAddress = ParseFTPHost(FHostSetting); // throws the reason
    FAddressValid = true;
    InitCurlOnce();

    auto session = std::make_unique<TSession>();
    session->Owner = this;
    session->Transport = FAddress.Transport;
    session->HostWait = FTimeouts.Reply;
    session->Curl = curl_easy_init();
    if (!session->Curl)
        throw EFTPError(TFTPFailure::ffOther, "FTP connect failed: no curl handle could be made");
    CURL *curl = session->Curl;
    const TFTPTransport transport = FAddress.Transport;

    const char *protocol = transport == TFTPTransport::ftSFTP          ? "sftp"
                           : transport == TFTPTransport::ftImplicitTLS ? "ftps"
                                                                       : "ftp";
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocol);
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                     static_cast<long>(transport == TFTPTransport::ftSFTP ? CURLPROTO_SFTP
                                       : transport == TFTPTransport::ftImplicitTLS
                                           ? CURLPROTO_FTPS
                                           : CURLPROTO_FTP));
#endif
    (void)protocol;
    curl_easy_setopt(curl, CURLOPT_URL, BaseURL().c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, FUserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, FPassword.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, session->ErrorBuffer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &TVarnelFTPCallbacks::SocketOption);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, session.get());
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &TVarnelFTPCallbacks::CloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, session.get());
    switch (transport) {
    case TFTPTransport::ftPlain:
        // Active mode: the server connects to the address of our end of the
        // control connection.
        curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
        break;
    case TFTPTransport::ftExplicitTLS:
    case TFTPTransport::ftImplicitTLS:
        // Passive mode: no firewall can follow a PORT inside TLS. The data
        // connection goes to the control connection's address whatever the
        // server's answer names.
        curl_easy_setopt(curl, CURLOPT_FTP_SKIP_PASV_IP, 1L);
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (struct stat st{}; stat(FTPCAFilePath().c_str(), &st) == 0) {
            session->CAFile = FTPCAFilePath();
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TVarnelFTPCallbacks::SSLContext);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, session.get());
        }
        break;
    case TFTPTransport::ftSFTP:
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES,
                         static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
        curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, KnownHostsPath().c_str());
        curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &TVarnelFTPCallbacks::HostKey);
        curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, session.get());
        break;
    }
    // HOST goes in clear text after the greeting: on plain FTP, and before
    // AUTH TLS so that the server can choose its certificate by the name.
    if (transport == TFTPTransport::ftPlain || transport == TFTPTransport::ftExplicitTLS) {
        const bool v6 = FAddress.Host.find(':') != std::string::npos;
        session->HostCommand = "HOST " + (v6 ? "[" + FAddress.Host + "]" : FAddress.Host) + "\r\n";
    }
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, AtLeastOneMs(FTimeouts.Accept));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, AtLeastOneMs(FTimeouts.Connect));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, WholeSeconds(FTimeouts.Reply));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, WholeSeconds(FTimeouts.Data));
    // Binary as far as curl knows: the ASCII type is asked for with our own
    // TYPE A (see the header).
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    // The debug hook keeps the server's last reply and ignores what we send,
    // so the password is kept nowhere.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &TVarnelFTPCallbacks::Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, session.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TVarnelFTPCallbacks::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, session.get());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &TVarnelFTPCallbacks::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, session.get());
    // Login and PWD, no transfer; the connection stays in the handle.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);

    Status("Connecting to " + FTPHostPortText(FAddress) + ".");
    FSession = std::move(session);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        const bool greeted = FSession->Greeted;
        const bool loggedIn = FSession->LoggedIn;
        EFTPError error = FTPErrorFromCurl(
            rc, true, "FTP connect to " + FTPHostPortText(FAddress) + " as " + FUserName,
            FSession->ErrorBuffer, FSession->LastReply,
            "connect and login limit " + LimitText(FTimeouts.Connect) + ", reply limit " +
                std::to_string(WholeSeconds(FTimeouts.Reply)) + " s",
            FPassword, Explanation(rc));
        if (FSession->HostTimedOut)
            error = EFTPError(TFTPFailure::ffTimeout, error.what(), error.CurlCode());
        FSession.reset();
        if (greeted) {
            if (OnConnected)
                OnConnected(*this);
            Status("Connected.");
        }
        if (loggedIn) {
            Status("Logged in.");
            if (OnAfterClientLogin)
                OnAfterClientLogin(*this);
        }
        if (greeted) {
            Status("Disconnected.");
            if (OnDisconnected)
                OnDisconnected(*this);
        }
        throw error;
    }
    FSession->Open = true;
    if (OnConnected)
        OnConnected(*this);
    Status("Connected.");
    Status("Logged in.");
    if (OnAfterClientLogin)
        OnAfterClientLogin(*this);
}

bool TVarnelFTP::Connected() {
    if (!FSession || !FSession->Open)
        return false;
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(FSession->Curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
        sock == CURL_SOCKET_BAD)
        return false;
    // A closed connection reads as end of file; waiting data or nothing to
    // read means it is still there.
    char probe;
    const ssize_t got = recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0)
        return false;
    return got > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void TVarnelFTP::Disconnect() {
    CloseSession(true);
}

void TVarnelFTP::CloseSession(bool AWithEvents) {
    if (!FSession)
        return;
    const bool events = AWithEvents && FSession->Open;
    if (events)
        Status("Disconnecting.");
    FSession.reset();
    if (events) {
        Status("Disconnected.");
        if (OnDisconnected)
            OnDisconnected(*this);
    }
}

std::string TVarnelFTP::RemoteURL(const std::string &ARemoteName) const {
    char *escaped = curl_easy_escape(FSession->Curl, ARemoteName.c_str(),
                                     static_cast<int>(ARemoteName.size()));
    if (!escaped)
        return "";
    std::string url = BaseURL() + escaped;
    curl_free(escaped);
    return url;
}

void TVarnelFTP::Put(TStream &AStream, const std::string &ARemoteName) {
    TSession &session = *FSession;
    CURL *curl = session.Curl;
    const std::string action =
        "FTP upload of " + ARemoteName + " to " + FTPHostPortText(FAddress);
    if (ARemoteName.empty())
        throw EFTPError(TFTPFailure::ffOther, action + " failed: the path names no file");

    const std::string url = RemoteURL(ARemoteName);
    if (url.empty())
        throw EFTPError(TFTPFailure::ffOther, action + " failed: out of memory");

    // SFTP moves bytes as they are; FTP servers get the ASCII type.
    if (!session.PreQuote && session.Transport != TFTPTransport::ftSFTP) {
        session.PreQuote = curl_slist_append(nullptr, "TYPE A");
        if (!session.PreQuote)
            throw EFTPError(TFTPFailure::ffOther, action + " failed: out of memory");
    }

    session.Source = &AStream;
    session.PrevCR = false;
    session.Failure = nullptr;
    session.ReportedUp = 0;
    session.StoreSent = session.StoreAnswered = session.StoreRefused = false;
    session.RefusedPeer.clear();
    FBytesWritten = 0;
    session.LastReply.clear();
    session.ErrorBuffer[0] = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, session.PreQuote);
    const CURLcode rc = curl_easy_perform(curl);
    session.Source = nullptr;
    FLastStoreCode = rc;

    curl_off_t sent = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent != session.ReportedUp && !session.Failure) {
        session.ReportedUp = sent;
        DoWork(TWorkMode::wmWrite, sent);
    }
    if (session.Failure)
        std::rethrow_exception(session.Failure);
    if (rc != CURLE_OK)
        throw FTPErrorFromCurl(rc, false, action, session.ErrorBuffer, session.LastReply,
                               "data limit " + std::to_string(WholeSeconds(FTimeouts.Data)) +
                                   " s, reply limit " +
                                   std::to_string(WholeSeconds(FTimeouts.Reply)) +
                                   " s, server connect limit " + LimitText(FTimeouts.Accept),
                               FPassword, Explanation(rc));
}

bool TVarnelFTP::MayHoldPartialFile() const {
    if (!FSession)
        return false;
    if (FSession->Transport == TFTPTransport::ftSFTP)
        // The file is opened (and emptied) first; a refusal to open it
        // leaves the old one alone.
        return FLastStoreCode != CURLE_OK && FLastStoreCode != CURLE_REMOTE_ACCESS_DENIED &&
               FLastStoreCode != CURLE_REMOTE_FILE_NOT_FOUND &&
               FLastStoreCode != CURLE_LOGIN_DENIED && FLastStoreCode != CURLE_COULDNT_CONNECT &&
               FLastStoreCode != CURLE_PEER_FAILED_VERIFICATION;
    // STOR went out and the server did not refuse it at once: it may have
    // created or emptied the file and kept what arrived.
    return FSession->StoreSent && !FSession->StoreRefused;
}

void TVarnelFTP::RemovePartialFile(const std::string &ARemoteName) {
    TSession &session = *FSession;
    CURL *curl = session.Curl;
    const std::string command =
        (session.Transport == TFTPTransport::ftSFTP ? "rm " : "DELE ") + ARemoteName;
    curl_slist_free_all(session.Quote);
    session.Quote = curl_slist_append(nullptr, command.c_str());
    session.LastReply.clear();
    session.ErrorBuffer[0] = 0;
    session.RefusedPeer.clear();
    session.StoreSent = false;
    // A request without a transfer on the login directory, with the delete
    // before it; a control connection that broke is opened anew.
    curl_easy_setopt(curl, CURLOPT_URL, BaseURL().c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_QUOTE, session.Quote);
    const CURLcode rc = session.Quote ? curl_easy_perform(curl) : CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    if (rc == CURLE_OK) {
        LogMessage(1, "Deleted the incomplete " + ARemoteName + " on the FTP server.",
                   LogTagInfo, TransmitArea);
        return;
    }
    const EFTPError error = FTPErrorFromCurl(
        rc, false, "Deleting the incomplete " + ARemoteName + " on " + FTPHostPortText(FAddress),
        session.ErrorBuffer, session.LastReply, "", FPassword, Explanation(rc));
    LogMessage(0, error.what(), LogTagWarning, TransmitArea);
}

bool TVarnelFTP::TransmitBatch(const std::string &APath, TTextStream &AStream) {
    std::string step;
    bool delivered = false;
    bool stored = false;
    FLastFailure.clear();
    FLastStoreCode = CURLE_OK;
    try {
        LogMessage(9, "BEGIN", LogTagEnter, TransmitArea);
        const std::string name = RemoteFileName(APath);
        try {
            step = "obtaining stream reference";
            TStream *stream = AStream.Stream();
            if (!stream)
                throw EFTPError(TFTPFailure::ffOther, "the text stream holds no file");
            step = "connecting to FTP server";
            if (!Connected()) {
                FLastFailure = "not connected to the FTP server " + FTPHostPortText(FAddress);
                FLastFailureKind = TFTPFailure::ffConnect;
            } else {
                step = "rewinding stream";
                const std::int64_t size = stream->Size();
                stream->SetPosition(0);
                step = "calling FTP Put";
                Status("Storing " + name + ".");
                if (OnWorkBegin)
                    OnWorkBegin(*this, TWorkMode::wmWrite, size);
                try {
                    Put(*stream, name);
                } catch (...) {
                    if (OnWorkEnd)
                        OnWorkEnd(*this, TWorkMode::wmWrite);
                    Status("Transfer of " + name + " failed.");
                    throw;
                }
                stored = true;
                if (OnWorkEnd)
                    OnWorkEnd(*this, TWorkMode::wmWrite);
                Status("Stored " + name + ".");
                delivered = true;
                if (OnAfterPut)
                    OnAfterPut(*this);
            }
        } catch (const EFTPError &e) {
            LogException(e, TransmitArea);
            FLastFailure = e.what();
            FLastFailureKind = e.Failure();
        } catch (const std::exception &e) {
            LogException(e, TransmitArea);
            FLastFailure = e.what();
            FLastFailureKind = TFTPFailure::ffOther;
        } catch (...) {
            const Exception unknown("an exception of unknown type");
            LogException(unknown, TransmitArea);
            FLastFailure = unknown.what();
            FLastFailureKind = TFTPFailure::ffOther;
        }
        // A failure after the server confirmed the file (an event handler's)
        // does not undo the delivery.
        if (!delivered)
            LogMessage(0, "Batch " + name + " was not delivered: " + FLastFailure, LogTagError,
                       TransmitArea);
        else
            FLastFailure.clear();
        // What a broken store left under the final name must not pass for a
        // whole batch.
        if (!stored && MayHoldPartialFile()) {
            step = "deleting the incomplete file";
            try {
                RemovePartialFile(name);
            } catch (...) {
                // Logged where it can be; the batch stays undelivered either way.
            }
        }
        step = "disconnecting from FTP server";
        try {
            Disconnect();
        } catch (...) {
            // The batch is on the server or it is not; the disconnect
            // changes neither.
        }
        LogMessage(9, "Leaving critical section", LogTagInfo, TransmitArea);
        LogMessage(9, "END", LogTagExit, TransmitArea);
    } catch (const std::exception &e) {
        LogException(e, std::string(TransmitArea) + " while " + step);
        throw;
    }
    return delivered;
}
