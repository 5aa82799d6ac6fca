/*
 * Implements the session that all transports share. Prepare builds the curl handle with the common
 * options and the transport's Configure, and must come first, since every later call uses FCurl.
 * Connect, Store and the command requests each go through Perform, which turns a stop requested
 * during the request into ffStopped. The Debug, Read and Progress callbacks get the session as
 * their data; an exception inside one is kept in FFailure and thrown again once curl has returned.
 * Every other failure becomes an EFTPError in ErrorFromCurl.
 */
#include "uFTPSession.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// call_once makes curl_global_init run once per process, even when several threads make their
// first sessions at the same time.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A limit of zero or less is raised to 1 ms, because curl reads 0 for these options as "use the
// default wait".
long AtLeastOneMs(std::chrono::milliseconds AValue) {
    return AValue.count() < 1 ? 1L : static_cast<long>(AValue.count());
}

// Every occurrence of the password becomes six asterisks; for example, password "pw" turns "a pw b
// pw" into "a ****** b ******". The next search starts after the mask, so the mask's own
// characters are never matched again. An empty password returns the text unchanged, because
// find("") would match at every position and the loop would never end.
std::string Masked(std::string AText, const std::string &APassword) {
    if (APassword.empty())
        return AText;
    for (std::size_t at = AText.find(APassword); at != std::string::npos;
         at = AText.find(APassword, at + 6))
        AText.replace(at, APassword.size(), "******");
    return AText;
}

// The first switch classes codes the same way before and after the login. Any other code while
// connecting means ffConnect. After the login, only the codes in the second switch mean
// ffTransfer. For example, CURLE_QUOTE_ERROR gives ffConnect during Connect and ffTransfer
// afterwards.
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

// An empty vector gives nullptr, just as a failed append does. On a failed append the partial list
// is freed, so the caller must compare the result against ACommands.empty() to tell the two apart.
curl_slist *CommandList(const std::vector<std::string> &ACommands) {
    curl_slist *list = nullptr;
    for (const std::string &command : ACommands) {
        curl_slist *longer = curl_slist_append(list, command.c_str());
        if (!longer) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = longer;
    }
    return list;
}

// Claims the whole chunk as written; returning less would make curl fail the request with a write
// error.
size_t DiscardBody(char *, size_t ASize, size_t ACount, void *) {
    return ASize * ACount;
}

} // namespace

// Rounds up to whole seconds, with a minimum of 1, for the options that curl takes in seconds:
// 1500 ms gives (1500+999)/1000 = 2, 1000 ms gives 1, and 0 ms gives 1.
long FTPWholeSeconds(std::chrono::milliseconds AValue) {
    const auto ms = AValue.count();
    return ms <= 1000 ? 1L : static_cast<long>((ms + 999) / 1000);
}

// 30000 ms reads "30 s" and 1500 ms reads "1500 ms", so a limit is never shown rounded.
std::string FTPLimitText(std::chrono::milliseconds AValue) {
    const auto ms = AValue.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

TFTPSession::TFTPSession(TFTPSessionSetup ASetup) : FSetup(std::move(ASetup)) {}

TFTPSession::~TFTPSession() {
    if (FCurl) {
        // Turning progress off means the stop check cannot break off the QUIT that cleanup sends,
        // and nothing is reported from a session being destroyed.
        curl_easy_setopt(FCurl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_cleanup(FCurl); // sends QUIT on a live connection
    }
    curl_slist_free_all(FCommands);
}

void TFTPSession::Prepare() {
    InitCurlOnce();
    FCurl = curl_easy_init();
    if (!FCurl)
        throw EFTPError(TFTPFailure::ffOther, "FTP connect failed: no curl handle could be made");
    CURL *curl = FCurl;
    const TFTPTimeouts &limits = FSetup.Timeouts;
#if LIBCURL_VERSION_NUM >= 0x075500
    // Restricts the handle to the transport's one protocol, so a URL with another scheme is
    // refused.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, Protocol());
#else
    const std::string protocol = Protocol();
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                     static_cast<long>(protocol == "sftp"   ? CURLPROTO_SFTP
                                       : protocol == "ftps" ? CURLPROTO_FTPS
                                                            : CURLPROTO_FTP));
#endif
    curl_easy_setopt(curl, CURLOPT_URL, BaseURL().c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, FSetup.UserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, FSetup.Password.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // curl writes into FErrorBuffer for as long as the handle lives, so the buffer must keep its
    // address; the session cannot be copied.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, FErrorBuffer);
    Configure(curl);
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, AtLeastOneMs(limits.Accept));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, AtLeastOneMs(limits.Connect));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, FTPWholeSeconds(limits.Reply));
    // A transfer that moves less than 1 byte per second for the whole data limit counts as stalled
    // and is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, FTPWholeSeconds(limits.Data));
    // Binary as far as curl knows: the line ends are made by Read, and FTP
    // asks for the ASCII type with its own TYPE A (see uVarnelFTP.h).
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    // The debug hook keeps the server's last reply and ignores what we send,
    // so the password is kept nowhere.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &TFTPSession::Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    // Progress calls happen only while NOPROGRESS is 0, and they carry the stop check.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TFTPSession::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &TFTPSession::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    // Nothing is downloaded; what curl would write (the header lines of a
    // size request) is dropped rather than sent to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
}

void TFTPSession::Connect() {
    // Login and PWD, no transfer; the connection stays in the handle.
    curl_easy_setopt(FCurl, CURLOPT_NOBODY, 1L);
    const std::string action =
        "FTP connect to " + FTPHostPortText(FSetup.Address) + " as " + FSetup.UserName;
    // NOBODY on the base URL makes curl connect and log in without a transfer, and the connection
    // stays in the handle for later requests.
    const CURLcode rc = Perform(action);
    if (rc == CURLE_OK)
        return;
    const TFTPTimeouts &limits = FSetup.Timeouts;
    EFTPError error = ErrorFromCurl(
        rc, true, action,
        "connect and login limit " + FTPLimitText(limits.Connect) + ", reply limit " +
            std::to_string(FTPWholeSeconds(limits.Reply)) + " s");
    // A transport that saw its own wait run out (plain FTP's HOST answer) turns the failure into
    // ffTimeout, keeping the message and curl's code.
    if (ConnectTimedOut())
        error = EFTPError(TFTPFailure::ffTimeout, error.what(), error.CurlCode());
    throw error;
}

bool TFTPSession::Alive() {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (!FCurl || curl_easy_getinfo(FCurl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
        sock == CURL_SOCKET_BAD)
        return false;
    // A closed connection reads as end of file; waiting data or nothing to
    // read means it is still there.
    char probe;
    // MSG_PEEK leaves any waiting byte for curl, and MSG_DONTWAIT keeps the probe from blocking.
    // Any error other than "nothing to read now" counts as a closed connection.
    const ssize_t got = recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0)
        return false;
    return got > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void TFTPSession::Store(TStream &AStream, const std::string &ARemoteName) {
    CURL *curl = FCurl;
    const std::string action =
        "FTP upload of " + ARemoteName + " to " + FTPHostPortText(FSetup.Address);
    if (ARemoteName.empty())
        throw EFTPError(TFTPFailure::ffOther, action + " failed: the path names no file");

    const std::string url = FileURL(ARemoteName, action);

    // The counters are reset before the request, so after a failed Store, StoredBytes and
    // StoredLineEnds read 0.
    FSource = &AStream;
    FPrevCR = false;
    FLineEnds = 0;
    FStoredBytes = FStoredLineEnds = 0;
    FFailure = nullptr;
    FReportedUp = 0;
    FLastReply.clear();
    FErrorBuffer[0] = 0;
    RequestStarting();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // The store list belongs to the transport and is not freed here. The QUOTE list was cleared by
    // the last RequestWithoutBody, so no delete or rename runs again with the store.
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, StoreCommands());
    CURLcode rc = CURLE_OK;
    try {
        rc = Perform(action);
    } catch (...) {
        FSource = nullptr;
        // A stop or another exception from Perform is recorded as an aborted store, so
        // StoreMayHaveLeftFile can still judge it.
        FStoreResult = CURLE_ABORTED_BY_CALLBACK;
        throw;
    }
    FSource = nullptr;
    FStoreResult = rc;

    curl_off_t sent = 0;
    // curl's last progress call can come before the final bytes go out, so the final upload count
    // is reported once more, unless a callback has already failed.
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent != FReportedUp && !FFailure) {
        FReportedUp = sent;
        Report(true, sent);
    }
    // The callback's own exception is the cause of the abort, so it wins over curl's
    // CURLE_ABORTED_BY_CALLBACK.
    if (FFailure)
        std::rethrow_exception(FFailure);
    if (rc == CURLE_OK) {
        FStoredBytes = sent;
        FStoredLineEnds = FLineEnds;
    } else {
        const TFTPTimeouts &limits = FSetup.Timeouts;
        throw ErrorFromCurl(rc, false, action,
                            "data limit " + std::to_string(FTPWholeSeconds(limits.Data)) +
                                " s, reply limit " +
                                std::to_string(FTPWholeSeconds(limits.Reply)) +
                                " s, server connect limit " + FTPLimitText(limits.Accept));
    }
}

void TFTPSession::RunCommands(const std::vector<std::string> &ACommands,
                              const std::string &AAction) {
    // A request without a transfer on the login directory, with the
    // commands before it.
    RequestWithoutBody(BaseURL(), ACommands, AAction);
}

void TFTPSession::RequestWithoutBody(const std::string &AURL,
                                     const std::vector<std::string> &ACommands,
                                     const std::string &AAction) {
    CURL *curl = FCurl;
    // The previous list is freed only here, because curl uses the list in place and it must
    // outlive the Perform that read it.
    curl_slist_free_all(FCommands);
    FCommands = CommandList(ACommands);
    FLastReply.clear();
    FErrorBuffer[0] = 0;
    RequestStarting();
    curl_easy_setopt(curl, CURLOPT_URL, AURL.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // The store's PREQUOTE commands (TYPE A) must not go out before a delete, a rename or a size
    // request.
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_QUOTE, FCommands);
    // The result starts as out of memory, so a list that could not be built, while there were
    // commands to send, fails without performing anything.
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    try {
        if (FCommands || ACommands.empty())
            rc = Perform(AAction);
    } catch (...) {
        curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
        throw;
    }
    // Clearing QUOTE keeps the next request, such as a store, from sending these commands again.
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    if (rc != CURLE_OK)
        throw ErrorFromCurl(rc, false, AAction, "");
}

std::string TFTPSession::FileURL(const std::string &ARemoteName,
                                 const std::string &AAction) const {
    // The whole name is escaped, including "/", so it stays a single element under the login
    // directory; "a b.txt" becomes BaseURL() + "a%20b.txt".
    char *escaped =
        curl_easy_escape(FCurl, ARemoteName.c_str(), static_cast<int>(ARemoteName.size()));
    if (!escaped)
        throw EFTPError(TFTPFailure::ffOther, AAction + " failed: out of memory");
    const std::string url = BaseURL() + escaped;
    curl_free(escaped);
    return url;
}

CURLcode TFTPSession::Perform(const std::string &AAction) {
    FStopped = false;
    const CURLcode rc = curl_easy_perform(FCurl);
    // When Progress set FStopped, curl's result is always an abort. It is kept only as the error's
    // code.
    if (FStopped)
        throw EFTPError(TFTPFailure::ffStopped,
                        AAction + " was broken off: the service is stopping",
                        static_cast<int>(rc));
    return rc;
}

void TFTPSession::Delete(const std::string &ARemoteName, const std::string &AAction) {
    RunCommands(DeleteCommands(ARemoteName), AAction);
}

void TFTPSession::Rename(const std::string &AFrom, const std::string &ATo,
                         const std::string &AAction) {
    RunCommands(RenameCommands(AFrom, ATo), AAction);
}

void TFTPSession::MoveAside(const std::string &AName, const std::string &AAside,
                            const std::string &AAction) {
    // "*": curl goes on when the delete fails.
    std::vector<std::string> commands;
    // Only the delete gets "*", so a failed rename still fails the request. The delete comes first
    // so that a file left under AAside cannot block the rename.
    for (const std::string &command : DeleteCommands(AAside))
        commands.push_back("*" + command);
    for (const std::string &command : RenameCommands(AName, AAside))
        commands.push_back(command);
    RunCommands(commands, AAction);
}

std::optional<std::int64_t> TFTPSession::RemoteSize(const std::string &ARemoteName,
                                                    const std::string &AAction) {
    // A request for the file without its body: curl asks SIZE (FTP) or
    // opens and stats the file (SFTP) and reads nothing.
    RequestWithoutBody(FileURL(ARemoteName, AAction), SizeCommands(), AAction);
    // curl leaves -1 when the server told no size, and that reads as std::nullopt.
    curl_off_t size = -1;
    if (curl_easy_getinfo(FCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK ||
        size < 0)
        return std::nullopt;
    return static_cast<std::int64_t>(size);
}

std::string TFTPSession::Explanation(CURLcode) const {
    return FTrustProblem;
}

EFTPError TFTPSession::ErrorFromCurl(CURLcode ACode, bool AConnecting,
                                     const std::string &AAction,
                                     const std::string &ALimits) const {
    std::string message = AAction + " failed: " + curl_easy_strerror(ACode);
    // curl 7.88 leaves a stray "sa_addr inet_ntop() failed" in the buffer
    // when it sets up an active data connection; it says nothing about the
    // failure that followed.
    if (*FErrorBuffer && message.find(FErrorBuffer) == std::string::npos &&
        !std::strstr(FErrorBuffer, "inet_ntop() failed"))
        message += std::string(" (") + FErrorBuffer + ")";
    const TFTPFailure failure = FailureOf(ACode, AConnecting);
    if (const std::string explanation = Explanation(ACode); !explanation.empty())
        message += ": " + explanation;
    if (failure == TFTPFailure::ffTimeout && !ALimits.empty())
        message += " [" + ALimits + "]";
    if (!FLastReply.empty())
        message += "; last reply of the server: \"" + FLastReply + "\"";
    // Masking is done last, so the password is hidden wherever it appears, whether in the error
    // buffer, the explanation or the server's reply.
    return EFTPError(failure, Masked(message, FSetup.Password), static_cast<int>(ACode));
}

void TFTPSession::ReplyLine(const std::string &ALine) {
    FLastReply = ALine;
}

void TFTPSession::CommandSent(const char *, std::size_t) {}

void TFTPSession::Report(bool AUpload, std::int64_t ACount) {
    if (FSetup.OnWork)
        FSetup.OnWork(AUpload, ACount);
}

int TFTPSession::Debug(CURL *, curl_infotype AType, char *AData, size_t ASize, void *AUser) {
    auto *session = static_cast<TFTPSession *>(AUser);
    try {
        if (AType == CURLINFO_HEADER_OUT) {
            session->CommandSent(AData, ASize);
        } else if (AType == CURLINFO_HEADER_IN) {
            std::string line(AData, ASize);
            // Removes every trailing CR and LF, so "230 Logged in\r\n" becomes "230 Logged in".
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            session->ReplyLine(line);
        }
    } catch (...) {
        // Nothing passes through curl's C frames; a lost reply line only
        // makes a message shorter.
    }
    return 0;
}

// Fills curl's buffer from the stream in the network form of ASCII: a bare
// LF goes out as CR LF, everything else as it stands. Half of the buffer is
// read so that the doubling always fits.
size_t TFTPSession::Read(char *ABuffer, size_t ASize, size_t ACount, void *AUser) {
    auto *session = static_cast<TFTPSession *>(AUser);
    try {
        const size_t room = ASize * ACount;
        // In the worst case every byte is a bare LF and doubles, so half the room always fits: a
        // 16384-byte buffer reads at most 8192 bytes. A read of nothing returns 0, which curl
        // takes as the end of the upload.
        const size_t want = room / 2;
        if (want == 0)
            return 0;
        session->FScratch.resize(want);
        const std::int32_t got =
            session->FSource->Read(session->FScratch.data(), static_cast<std::int32_t>(want));
        size_t out = 0;
        for (std::int32_t i = 0; i < got; ++i) {
            const char c = session->FScratch[static_cast<size_t>(i)];
            if (c == '\n') {
                // FPrevCR carries over between calls, so a CR that ended the last buffer still
                // keeps an LF that starts this one from being doubled, and a CR LF already in the
                // stream goes out unchanged.
                if (!session->FPrevCR)
                    ABuffer[out++] = '\r';
                ++session->FLineEnds;
            }
            ABuffer[out++] = c;
            session->FPrevCR = c == '\r';
        }
        return out;
    } catch (...) {
        session->FFailure = std::current_exception();
        // curl then ends the request with CURLE_ABORTED_BY_CALLBACK, and Store throws FFailure in
        // its place.
        return CURL_READFUNC_ABORT;
    }
}

int TFTPSession::Progress(void *AUser, curl_off_t, curl_off_t ADownNow, curl_off_t,
                          curl_off_t AUpNow) {
    auto *session = static_cast<TFTPSession *>(AUser);
    try {
        // While HoldStop is on, the stop check is not asked at all. A true answer sets FStopped,
        // so that Perform can tell a stop from any other abort.
        if (!session->FStopHeld && session->FSetup.StopRequested &&
            session->FSetup.StopRequested()) {
            session->FStopped = true;
            return 1; // aborts the request
        }
        // Work is reported for transfers only, not for the login.
        if (!session->FSource)
            return 0;
        // Only changed counts are reported, because curl calls here often with the same numbers.
        if (ADownNow != session->FReportedDown) {
            session->FReportedDown = ADownNow;
            session->Report(false, ADownNow);
        }
        if (AUpNow != session->FReportedUp) {
            session->FReportedUp = AUpNow;
            session->Report(true, AUpNow);
        }
        return 0;
    } catch (...) {
        session->FFailure = std::current_exception();
        return 1; // aborts the transfer
    }
}
