// One connection to the partner's server through libcurl, as the transports
// share it: the curl handle, the login, the upload of a stream, the commands
// run on the login directory, and the one place where a curl result becomes
// an EFTPError. Each transport (uFTPPlain, uFTPOverTLS, uFTPSFTP) adds its
// own options, the commands of its protocol and its own words for a failure.
//
// Used by TVarnelFTP only; the header is internal to ftp/.
//
// Threads: a session is created, used and freed by one thread; its
// callbacks run on that thread, inside the curl call that fires them.
#pragma once

#include "uFTPAddress.h"
#include "uHVTextStream.h"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a session needs to know; taken when the session is made.
struct TFTPSessionSetup {
    TFTPAddress Address;
    std::string UserName;
    std::string Password;
    TFTPTimeouts Timeouts;
    // Bytes moved so far by a transfer (true: upload). May throw: the
    // transfer is aborted and the exception passes to the caller.
    std::function<void(bool AUpload, std::int64_t ACount)> OnWork;
    // Asked about once a second and at every progress report while curl
    // works; true ends the request at once with EFTPError (ffStopped).
    std::function<bool()> StopRequested;
};

// The log area of a batch transfer.
inline constexpr const char *FTPTransmitArea = "TVarnelFTP.TransmitBatch";

class TFTPSession {
public:
    explicit TFTPSession(TFTPSessionSetup ASetup);
    // Frees the handle, which sends QUIT on a live connection.
    virtual ~TFTPSession();
    TFTPSession(const TFTPSession &) = delete;
    TFTPSession &operator=(const TFTPSession &) = delete;

    // Makes the handle with the common and the transport's options.
    // Throws EFTPError (ffOther) when curl cannot make one.
    void Prepare();
    // Connects and logs in, keeping the connection in the handle. Throws
    // EFTPError; Greeted and LoggedIn then say how far it came.
    void Connect();
    bool Greeted() const { return FGreeted; }
    bool LoggedIn() const { return FLoggedIn; }
    // Whether the connection of a successful Connect is still open.
    bool Alive();

    // Uploads the stream from its current position to ARemoteName in the
    // login directory, in the network form of ASCII (a bare LF as CR LF).
    // Throws EFTPError, or what the stream or OnWork threw.
    void Store(TStream &AStream, const std::string &ARemoteName);
    // After a failed Store: whether the server may hold part of the file.
    virtual bool StoreMayHaveLeftFile() const = 0;
    // After a failed Store: whether the server refused the file's name for
    // good (a permanent answer before any byte moved), so that another name
    // may fare better.
    virtual bool StoreRefusedForGood() const = 0;

    // The bytes the last successful Store sent, and how many of them were
    // line ends (a CR LF pair each): a server that stores lines with LF
    // alone holds the file with that many bytes fewer.
    std::int64_t StoredBytes() const { return FStoredBytes; }
    std::int64_t StoredLineEnds() const { return FStoredLineEnds; }

    // Deletes ARemoteName in the login directory. Throws EFTPError whose
    // message starts with AAction.
    void Delete(const std::string &ARemoteName, const std::string &AAction);
    // Renames AFrom to ATo in the login directory. Throws EFTPError whose
    // message starts with AAction; RefusedForGood tells a server that
    // refuses the rename itself, TargetBlockedRename one that refuses it
    // because ATo exists.
    void Rename(const std::string &AFrom, const std::string &ATo, const std::string &AAction);
    // Renames AName to AAside, deleting a file left under AAside first
    // (a failure of that delete is accepted: there may be none). Throws as
    // Rename.
    void MoveAside(const std::string &AName, const std::string &AAside,
                   const std::string &AAction);
    // Whether a failure of Delete or Rename was the server's permanent
    // refusal (not a broken connection or a refusal for now).
    virtual bool RefusedForGood(const EFTPError &AError) const = 0;
    // After a failed Rename: whether the server refused it because the
    // target exists (so that moving the target away first can succeed).
    virtual bool TargetBlockedRename(const EFTPError &AError) const = 0;

    // The size of ARemoteName in the login directory as the server tells it
    // (FTP: SIZE in binary type; SFTP: stat), or std::nullopt when the
    // server tells no size (FTP: SIZE not implemented; SFTP: a file of no
    // bytes, or a stat without size). Throws EFTPError whose message starts
    // with AAction when the file is not there (CURLE_REMOTE_FILE_NOT_FOUND)
    // or the request fails.
    std::optional<std::int64_t> RemoteSize(const std::string &ARemoteName,
                                           const std::string &AAction);

    // While held, the stop check is not asked: the few commands that put
    // the partner's folder back in order are not broken off halfway.
    void HoldStop(bool AHold) { FStopHeld = AHold; }

    const TFTPAddress &Address() const { return FSetup.Address; }

protected:
    // The transport's own options on the new handle (curl callbacks get
    // `this` as their data).
    virtual void Configure(CURL *ACurl) = 0;
    // curl's protocol name and the URL of the login directory.
    virtual const char *Protocol() const = 0;
    virtual std::string BaseURL() const = 0;
    // The transport's commands (curl's quote commands) that delete a file
    // and rename one.
    virtual std::vector<std::string> DeleteCommands(const std::string &ARemoteName) const = 0;
    virtual std::vector<std::string> RenameCommands(const std::string &AFrom,
                                                    const std::string &ATo) const = 0;
    // Commands sent before a size request (for FTP, TYPE I), none by default.
    virtual std::vector<std::string> SizeCommands() const { return {}; }
    // Runs the commands on the login directory, one after the other; a
    // control connection that broke is opened anew. Throws EFTPError whose
    // message starts with AAction.
    void RunCommands(const std::vector<std::string> &ACommands, const std::string &AAction);
    // Runs the commands, then a request for AURL without a body (no
    // transfer; for a file, its size is asked). Throws as RunCommands.
    void RequestWithoutBody(const std::string &AURL, const std::vector<std::string> &ACommands,
                            const std::string &AAction);
    // The URL of ARemoteName in the login directory; throws EFTPError
    // (ffOther, message starting with AAction) when out of memory.
    std::string FileURL(const std::string &ARemoteName, const std::string &AAction) const;

    // Commands sent before a store (for FTP, its TYPE), or nullptr.
    virtual curl_slist *StoreCommands() { return nullptr; }
    // A request (a store, or commands) begins: forget what the last one
    // left.
    virtual void RequestStarting() {}
    // What the transport explains about a failure in its own words, or "".
    virtual std::string Explanation(CURLcode ACode) const;
    // A reply line of the server (line end removed), and the start of a
    // command that we send (which may hold the password: keep nothing).
    virtual void ReplyLine(const std::string &ALine);
    virtual void CommandSent(const char *AData, std::size_t ASize);
    // Whether the failure of Connect was a wait that ran out, though curl
    // says otherwise.
    virtual bool ConnectTimedOut() const { return false; }

    // The one place where a curl result becomes our exception. ALimits
    // names the waits that can have run out; the transport's explanation
    // and the server's last reply are added.
    EFTPError ErrorFromCurl(CURLcode ACode, bool AConnecting, const std::string &AAction,
                            const std::string &ALimits) const;

    // Performs the handle's request; throws EFTPError (ffStopped) when the
    // stop check ended it, else gives curl's result.
    CURLcode Perform(const std::string &AAction);
    CURL *Curl() const { return FCurl; }
    const TFTPSessionSetup &Setup() const { return FSetup; }
    const char *ErrorBuffer() const { return FErrorBuffer; }
    void SetGreeted() { FGreeted = true; }
    void SetLoggedIn() { FLoggedIn = true; }
    // The last curl result of a store.
    CURLcode StoreResult() const { return FStoreResult; }
    // What was wrong with the server's certificate or host key, or our CA
    // file; the transports that check trust fill it.
    std::string FTrustProblem;

private:
    static int Debug(CURL *, curl_infotype AType, char *AData, size_t ASize, void *AUser);
    static size_t Read(char *ABuffer, size_t ASize, size_t ACount, void *AUser);
    static int Progress(void *AUser, curl_off_t, curl_off_t ADownNow, curl_off_t,
                        curl_off_t AUpNow);
    void Report(bool AUpload, std::int64_t ACount);

    TFTPSessionSetup FSetup;
    CURL *FCurl = nullptr;
    curl_slist *FCommands = nullptr;
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
    bool FGreeted = false;
    bool FLoggedIn = false;
    std::string FLastReply;
    CURLcode FStoreResult = CURLE_OK;
    std::int64_t FStoredBytes = 0;
    std::int64_t FStoredLineEnds = 0;
    bool FStopHeld = false;
    // The stop check ended the request.
    bool FStopped = false;

    // Upload source.
    TStream *FSource = nullptr;
    bool FPrevCR = false;
    std::int64_t FLineEnds = 0;
    std::vector<char> FScratch;
    curl_off_t FReportedUp = 0;
    curl_off_t FReportedDown = 0;
    // What a callback threw; it is thrown again once curl has returned.
    std::exception_ptr FFailure;
};

// Shared by the transports' failure texts.
std::string FTPLimitText(std::chrono::milliseconds AValue);
long FTPWholeSeconds(std::chrono::milliseconds AValue);
