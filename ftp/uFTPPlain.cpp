#include "uFTPPlain.h"

#include "uHVLogging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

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

TFTPPlainSession::TFTPPlainSession(TFTPSessionSetup ASetup) : TFTPSession(std::move(ASetup)) {}

TFTPPlainSession::~TFTPPlainSession() {
    curl_slist_free_all(FTypeCommand);
}

void TFTPPlainSession::Configure(CURL *ACurl) {
    curl_easy_setopt(ACurl, CURLOPT_SOCKOPTFUNCTION, &TFTPPlainSession::SocketOption);
    curl_easy_setopt(ACurl, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(ACurl, CURLOPT_CLOSESOCKETFUNCTION, &TFTPPlainSession::CloseSocket);
    curl_easy_setopt(ACurl, CURLOPT_CLOSESOCKETDATA, this);
    // Active mode: the server connects to the address of our end of the
    // control connection.
    curl_easy_setopt(ACurl, CURLOPT_FTPPORT, "-");
}

std::string TFTPPlainSession::BaseURL() const {
    return "ftp://" + FTPHostPortText(Address()) + "/";
}

curl_slist *TFTPPlainSession::StoreCommands() {
    if (!FTypeCommand) {
        FTypeCommand = curl_slist_append(nullptr, "TYPE A");
        if (!FTypeCommand)
            throw EFTPError(TFTPFailure::ffOther, "FTP upload to " +
                                                      FTPHostPortText(Address()) +
                                                      " failed: out of memory");
    }
    return FTypeCommand;
}

void TFTPPlainSession::RequestStarting() {
    FStoreSent = FStoreAnswered = FStoreRefused = false;
    FStoreAnswer.clear();
    FLastCommand.clear();
    FLastAnswer.clear();
    FRefusedPeer.clear();
}

bool TFTPPlainSession::StoreMayHaveLeftFile() const {
    // STOR went out and the server did not refuse it at once: it may have
    // created or emptied the file and kept what arrived.
    return FStoreSent && !FStoreRefused;
}

bool TFTPPlainSession::StoreRefusedForGood() const {
    return FStoreRefused && FStoreAnswer.compare(0, 1, "5") == 0;
}

bool TFTPPlainSession::RefusedForGood(const EFTPError &AError) const {
    // curl reports a refused command as a quote error; the answer says
    // whether for good (5xx) or for now (4xx).
    return AError.CurlCode() == CURLE_QUOTE_ERROR && FLastAnswer.compare(0, 1, "5") == 0;
}

bool TFTPPlainSession::TargetBlockedRename(const EFTPError &AError) const {
    // RNFR was accepted (the file may be renamed) and RNTO refused for good:
    // the target's existence is the likely obstacle.
    return RefusedForGood(AError) && FLastCommand.compare(0, 5, "RNTO ") == 0;
}

std::vector<std::string>
TFTPPlainSession::DeleteCommands(const std::string &ARemoteName) const {
    return {"DELE " + ARemoteName};
}

std::vector<std::string> TFTPPlainSession::RenameCommands(const std::string &AFrom,
                                                          const std::string &ATo) const {
    return {"RNFR " + AFrom, "RNTO " + ATo};
}

std::vector<std::string> TFTPPlainSession::SizeCommands() const {
    // SIZE in binary type: the bytes the server holds. In ASCII type a
    // server may refuse SIZE or must count line ends as it would send them.
    // "*": a server that refuses TYPE I is still asked.
    return {"*TYPE I"};
}

std::string TFTPPlainSession::Explanation(CURLcode ACode) const {
    if (!FHostFailure.empty())
        return FHostFailure;
    if (!FRefusedPeer.empty())
        return FRefusedPeer;
    return TFTPSession::Explanation(ACode);
}

void TFTPPlainSession::CommandSent(const char *AData, std::size_t ASize) {
    // Only a store and a rename are of interest; what else we send (the
    // password among it) is kept nowhere.
    FLastCommand.clear();
    FLastAnswer.clear();
    if (ASize >= 5 && strncasecmp(AData, "STOR ", 5) == 0) {
        FStoreSent = true;
        FStoreAnswered = false;
        FStoreRefused = false;
    } else if (ASize >= 5 &&
               (strncasecmp(AData, "RNFR ", 5) == 0 || strncasecmp(AData, "RNTO ", 5) == 0)) {
        FLastCommand.assign(AData, 5);
    }
}

void TFTPPlainSession::ReplyLine(const std::string &ALine) {
    TFTPSession::ReplyLine(ALine);
    const bool final = IsFinalReplyLine(ALine);
    if (ALine.compare(0, 3, "220") == 0) {
        // A 220 answers nothing that we send: it is the greeting of a new
        // control connection.
        SetGreeted();
        if (final)
            Greeting();
    } else if (ALine.compare(0, 3, "230") == 0 || ALine.compare(0, 3, "202") == 0) {
        SetLoggedIn();
    }
    if (final && FStoreSent && !FStoreAnswered) {
        FStoreAnswered = true;
        FStoreRefused = ALine[0] == '4' || ALine[0] == '5';
        FStoreAnswer = ALine;
    }
    if (final && ALine[0] != '1')
        FLastAnswer = ALine;
}

curl_socket_t TFTPPlainSession::ControlSocket() const {
    return FSockets.empty() ? CURL_SOCKET_BAD : FSockets.back();
}

void TFTPPlainSession::Greeting() {
    const curl_socket_t sock = ControlSocket();
    if (sock != CURL_SOCKET_BAD) {
        socklen_t len = sizeof FServerAddress;
        FHaveServerAddress =
            getpeername(sock, reinterpret_cast<sockaddr *>(&FServerAddress), &len) == 0;
    }
    if (AnnouncesHost())
        AnnounceHost();
}

// Sends HOST on the control connection and reads its answer there, before
// curl goes on with the login: curl has no command of its own before USER.
// Any complete answer lets the session go on (a server that does not know
// HOST refuses it with 500, 502 or, before a login, 530). No answer within
// the reply time ends the connection.
void TFTPPlainSession::AnnounceHost() {
    const curl_socket_t sock = ControlSocket();
    if (sock == CURL_SOCKET_BAD)
        return;
    const std::string &host = Address().Host;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string command = "HOST " + (v6 ? "[" + host + "]" : host) + "\r\n";
    const std::chrono::milliseconds wait = Setup().Timeouts.Reply;
    const auto deadline = std::chrono::steady_clock::now() + wait;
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
        FHostFailure = AWhy;
        // curl finds the connection closed at once and gives up.
        shutdown(sock, SHUT_RDWR);
    };

    std::size_t sent = 0;
    while (sent < command.size()) {
        if (!waitFor(POLLOUT))
            return fail("the HOST command could not be sent");
        const ssize_t n = send(sock, command.data() + sent, command.size() - sent,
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
                TFTPSession::ReplyLine(line);
                return;
            }
        }
        if (!waitFor(POLLIN)) {
            FHostTimedOut = true;
            return fail("the server did not answer HOST within " + FTPLimitText(wait));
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

int TFTPPlainSession::SocketOption(void *AUser, curl_socket_t ASocket, curlsocktype APurpose) {
    auto *session = static_cast<TFTPPlainSession *>(AUser);
    if (APurpose == CURLSOCKTYPE_IPCXN) {
        session->FSockets.push_back(ASocket);
        return CURL_SOCKOPT_OK;
    }
    if (APurpose != CURLSOCKTYPE_ACCEPT)
        return CURL_SOCKOPT_OK;
    // An active-mode data connection: take it only from the server.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const bool known = getpeername(ASocket, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
    if (known && session->FHaveServerAddress && SameHost(peer, session->FServerAddress))
        return CURL_SOCKOPT_OK;
    const std::string from = known ? AddressText(peer) : std::string("an unknown address");
    const std::string server = session->FHaveServerAddress
                                   ? AddressText(session->FServerAddress)
                                   : std::string("(address unknown)");
    session->FRefusedPeer = "a data connection from " + from +
                            " was refused: only the FTP server " + server + " may connect";
    try {
        LogMessage(0,
                   "Refused a data connection from " + from + ": only the FTP server " + server +
                       " may connect",
                   LogTagWarning, FTPTransmitArea);
    } catch (...) {
    }
    return CURL_SOCKOPT_ERROR;
}

int TFTPPlainSession::CloseSocket(void *AUser, curl_socket_t ASocket) {
    auto *session = static_cast<TFTPPlainSession *>(AUser);
    auto &sockets = session->FSockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), ASocket), sockets.end());
    return close(ASocket);
}
