#include "uVarnelFTP.h"

#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <curl/curl.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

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
// the waits that can have run out, for a time-out.
EFTPError FTPErrorFromCurl(CURLcode ACode, bool AConnecting, const std::string &AAction,
                           const char *AErrorBuffer, const std::string &ALastReply,
                           const std::string &ALimits, const std::string &APassword) {
    std::string message = AAction + " failed: " + curl_easy_strerror(ACode);
    // curl 7.88 leaves a stray "sa_addr inet_ntop() failed" in the buffer
    // when it sets up an active data connection; it says nothing about the
    // failure that followed.
    if (AErrorBuffer && *AErrorBuffer && message.find(AErrorBuffer) == std::string::npos &&
        !std::strstr(AErrorBuffer, "inet_ntop() failed"))
        message += std::string(" (") + AErrorBuffer + ")";
    const TFTPFailure failure = FailureOf(ACode, AConnecting);
    if (failure == TFTPFailure::ffTimeout && !ALimits.empty())
        message += " [" + ALimits + "]";
    if (!ALastReply.empty())
        message += "; last reply of the server: \"" + ALastReply + "\"";
    return EFTPError(failure, Masked(message, APassword), static_cast<int>(ACode));
}

std::string HostPortText(const TFTPAddress &AAddress) {
    const bool v6 = AAddress.Host.find(':') != std::string::npos;
    return (v6 ? "[" + AAddress.Host + "]" : AAddress.Host) + ":" + std::to_string(AAddress.Port);
}

std::string RemoteFileName(const std::string &APath) {
    const std::size_t slash = APath.find_last_of('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

} // namespace

TFTPAddress ParseFTPHost(const std::string &AValue) {
    auto bad = [&](const std::string &why) {
        return EFTPError(TFTPFailure::ffHost,
                         "FTP host setting \"" + AValue + "\" cannot be used: " + why);
    };
    std::string text = AValue;
    if (text.size() >= 6 && strncasecmp(text.c_str(), "ftp://", 6) == 0)
        text.erase(0, 6);
    while (!text.empty() && text.back() == '/')
        text.pop_back();

    TFTPAddress result;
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

// One curl handle with the state its callbacks share with the client.
struct TVarnelFTP::TSession {
    CURL *Curl = nullptr;
    curl_slist *PreQuote = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TVarnelFTP *Owner = nullptr;

    // Seen on the control connection.
    bool Greeted = false;
    bool LoggedIn = false;
    std::string LastReply;
    // A successful Connect.
    bool Open = false;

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
    }
};

// Callbacks from curl; none lets an exception through curl's C frames.
struct TVarnelFTPCallbacks {
    static int Debug(CURL *, curl_infotype AType, char *AData, size_t ASize, void *AUser) {
        if (AType != CURLINFO_HEADER_IN)
            return 0;
        auto *session = static_cast<TVarnelFTP::TSession *>(AUser);
        std::string line(AData, ASize);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        session->LastReply = line;
        if (line.compare(0, 3, "220") == 0)
            session->Greeted = true;
        else if (line.compare(0, 3, "230") == 0 || line.compare(0, 3, "202") == 0)
            session->LoggedIn = true;
        return 0;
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

void TVarnelFTP::Connect() {
    CloseSession(true);
    if (!FAddressValid)
        FAddress = ParseFTPHost(FHostSetting); // throws the reason
    FAddressValid = true;
    InitCurlOnce();

    auto session = std::make_unique<TSession>();
    session->Owner = this;
    session->Curl = curl_easy_init();
    if (!session->Curl)
        throw EFTPError(TFTPFailure::ffOther, "FTP connect failed: no curl handle could be made");
    CURL *curl = session->Curl;
    const std::string base = "ftp://" + HostPortText(FAddress);

#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_FTP));
#endif
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/").c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, FUserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, FPassword.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, session->ErrorBuffer);
    // Active mode: the server connects to the address of our end of the
    // control connection.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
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

    Status("Connecting to " + HostPortText(FAddress) + ".");
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        const bool greeted = session->Greeted;
        const bool loggedIn = session->LoggedIn;
        EFTPError error = FTPErrorFromCurl(
            rc, true, "FTP connect to " + HostPortText(FAddress) + " as " + FUserName,
            session->ErrorBuffer, session->LastReply,
            "connect and login limit " + LimitText(FTimeouts.Connect) + ", reply limit " +
                std::to_string(WholeSeconds(FTimeouts.Reply)) + " s",
            FPassword);
        session.reset();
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
    session->Open = true;
    FSession = std::move(session);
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

void TVarnelFTP::Put(TStream &AStream, const std::string &ARemoteName) {
    TSession &session = *FSession;
    CURL *curl = session.Curl;
    const std::string action = "FTP upload of " + ARemoteName + " to " + HostPortText(FAddress);
    if (ARemoteName.empty())
        throw EFTPError(TFTPFailure::ffOther, action + " failed: the path names no file");

    char *escaped =
        curl_easy_escape(curl, ARemoteName.c_str(), static_cast<int>(ARemoteName.size()));
    if (!escaped)
        throw EFTPError(TFTPFailure::ffOther, action + " failed: out of memory");
    const std::string url = "ftp://" + HostPortText(FAddress) + "/" + escaped;
    curl_free(escaped);

    if (!session.PreQuote)
        session.PreQuote = curl_slist_append(nullptr, "TYPE A");
    if (!session.PreQuote)
        throw EFTPError(TFTPFailure::ffOther, action + " failed: out of memory");

    session.Source = &AStream;
    session.PrevCR = false;
    session.Failure = nullptr;
    session.ReportedUp = 0;
    FBytesWritten = 0;
    session.LastReply.clear();
    session.ErrorBuffer[0] = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, session.PreQuote);
    const CURLcode rc = curl_easy_perform(curl);
    session.Source = nullptr;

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
                               FPassword);
}

bool TVarnelFTP::TransmitBatch(const std::string &APath, TTextStream &AStream) {
    std::string step;
    bool delivered = false;
    FLastFailure.clear();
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
                FLastFailure = "not connected to the FTP server " + HostPortText(FAddress);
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
