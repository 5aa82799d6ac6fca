// The FTP client that uploads a batch file to the partner's FTP site.
//
// TVarnelFTP takes the server and the account from ConnectorSettings when it
// is created and works with libcurl: login at connect, ASCII type, bounded
// waits everywhere. One client is made for one transfer: create, attach
// handlers, Connect, TransmitBatch (which uploads and disconnects), read
// BytesWritten, free.
//
// Transports. The FTP server setting chooses one (see ParseFTPHost):
//   "host[:port]"            plain FTP, active-mode data connections (the
//                            client listens, the server connects back; only
//                            a connection from the server's own address is
//                            taken);
//   "ftpes://host[:port]"    FTP with explicit TLS (AUTH TLS), control and
//                            data connections protected, passive mode;
//   "ftps://host[:port]"     FTP with implicit TLS (port 990 by default),
//                            passive mode;
//   "sftp://host[:port]"     SSH file transfer (port 22 by default), the
//                            same user name and password.
// TLS servers must show a certificate that the system trusts, or that
// ExeDir()/ftp-ca.pem (optional, PEM) vouches for, and that names the host.
// SSH servers must show a host key recorded in ExeDir()/known_hosts
// (OpenSSH format; TrustFTPHostKey records one).
// Each transport's rules live in its own file (uFTPPlain, uFTPOverTLS,
// uFTPSFTP) behind the session that they share (uFTPSession), which also
// turns every curl failure into an EFTPError.
//
// Virtual hosts. On plain FTP and explicit TLS the client announces the host
// name with HOST right after the server's greeting, before AUTH and USER. A
// server that does not know HOST (any refusal, such as 500 or 502) is used
// as before. With implicit TLS the TLS handshake comes first and names the
// host itself; SFTP has no such command.
//
// Whole or nothing. The batch is uploaded under a temporary name in the
// same folder, "." + name + ".part" (hidden, and not "*.csv", so that a
// partner's pick-up skips it), and renamed to its final name only after
// the server confirmed the whole file (RNFR/RNTO; SFTP rename). The
// partner's last whole batch is never deleted before a whole new one has
// its name. Where the server will not rename over an existing file, the
// old file is moved aside to "." + name + ".old" first, the rename follows
// at once, and the old file is deleted only then; a rename that fails
// after the move puts the old file back (a WARNING says where it is when
// even that fails). A server that refuses the temporary name or the rename
// (or the move) for good (a permanent answer) gets the batch under its
// final name directly, over the old file and without deleting it first,
// as a server without renames must, with one WARNING that names its
// answer; the temporary file is then deleted. A server that refuses that
// too keeps its old file.
//
// Checked arrival. After the rename (or the store under the final name)
// the client asks the server for the final file's size (SIZE in binary
// type on FTP and FTPS, stat on SFTP): a size that is neither the bytes
// sent nor those bytes with LF line ends (a Unix server in ASCII type), or
// no file at all, means not delivered - a server may confirm a rename it
// did not make. A final name that is gone after a rename whose temporary
// file is gone too was taken by the partner's pick-up already: delivered.
// A server that tells no size (SIZE not implemented) is trusted, with one
// INFO line per transmission.
//
// A failed upload. When the server may hold part of the file (the store
// was under way, or its answer never came, or the rename failed for now),
// the client deletes that file (DELE, or rm on SFTP) - the temporary one,
// so the final name keeps the last whole batch; a failure to delete is
// logged.
//
// Stopping. A stop check (SetStopCheck), asked at least once a second while
// curl works, breaks a connect, upload or rename off at once: the failure
// is ffStopped, and nothing more is sent (no delete; the temporary file
// may stay behind and is replaced by the next upload). The exception are
// the few commands that replace the old file through its aside name: they
// are not broken off, so that a stop never leaves the final name empty.
//
// How the connection is held. curl's easy interface does its work inside one
// perform call. Connect performs a request without a body on the login
// directory: curl connects, reads the greeting, logs in, asks PWD and keeps
// the control connection open in the handle's connection cache. The store
// that TransmitBatch performs on the same handle reuses that connection, so
// the server sees one session: USER, PASS, PWD, EPRT/PORT, TYPE, STOR, QUIT.
// Disconnect frees the handle, which sends QUIT on a live connection. Should
// the server have closed the control connection in between, curl opens a new
// one and logs in again for the store.
//
// Line ends. Batch files are CR LF text, which is already the network form
// of ASCII type. curl's own text mode turns every LF into CR LF and would
// send CR CR LF, so the client asks curl for a binary transfer, switches the
// server to ASCII with its own TYPE A just before STOR, and sends the bytes
// itself: CR LF and every other byte unchanged, a bare LF as CR LF. The
// server stores the lines with its own line end (LF on a Unix server, CR LF
// on Windows).
//
// Threads: a client is created, used and freed by one thread; every event
// handler runs on that thread, inside the call that fires it.
#pragma once

#include "uFTPAddress.h"
#include "uFTPError.h"
#include "uHVTextStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TFTPSession;

enum class TWorkMode { wmRead, wmWrite };

class TVarnelFTP {
public:
    using TNotifyEvent = std::function<void(TVarnelFTP &ASender)>;
    using TStatusEvent = std::function<void(TVarnelFTP &ASender, const std::string &AStatusText)>;
    using TWorkEvent =
        std::function<void(TVarnelFTP &ASender, TWorkMode AWorkMode, std::int64_t ACount)>;
    using TWorkEndEvent = std::function<void(TVarnelFTP &ASender, TWorkMode AWorkMode)>;

    // Takes FTPHost (with an optional port), FTPUserName and FTPPassword
    // from ConnectorSettings now; later changes of the settings do not
    // reach this client. Opens nothing and does not check the host.
    TVarnelFTP();
    // Closes a connection that is still open, without events.
    ~TVarnelFTP();
    TVarnelFTP(const TVarnelFTP &) = delete;
    TVarnelFTP &operator=(const TVarnelFTP &) = delete;

    // Connects and logs in. Events, in order: OnStatus "Connecting to
    // <host>:<port>.", then once the server greeted (SFTP: showed its host
    // key) OnConnected and OnStatus
    // "Connected.", once the login was accepted OnStatus "Logged in." and
    // OnAfterClientLogin. On failure the events of the steps reached are
    // fired, followed (if OnConnected was) by OnStatus "Disconnected." and
    // OnDisconnected; then EFTPError is thrown and the client is not
    // connected. Blocks for at most about Connect + a few Reply time-outs.
    // Connecting a connected client closes the old connection first.
    void Connect();
    // True from a successful Connect until Disconnect, as long as the
    // control connection is open (a connection the server has closed reads
    // as not connected).
    bool Connected();
    // Sends QUIT (waits at most Reply for the answer) and closes. Fires
    // OnStatus "Disconnecting.", OnStatus "Disconnected." and OnDisconnected
    // when there was a connection; does nothing otherwise. Does not throw
    // on network failures; an event handler's exception passes through.
    void Disconnect();

    // Uploads the file that AStream wraps, from its start to its end, into
    // the login directory under the last component of APath, replacing a
    // file of that name (through a temporary name, see the top of this
    // file); then disconnects. Never throws: an upload that
    // fails, and a call on a client that is not connected, are logged (the
    // exception, then an ERROR line saying the batch was not delivered) and
    // give false. After a failed upload that may have left part of the file
    // on the server, the file is deleted there (an INFO line at level 1 when
    // that worked, a WARNING line when not); this can take up to another
    // Connect's time when the connection has to be opened again. True when
    // the server confirmed the whole file under its final name. Events:
    // OnStatus "Storing <name>.", OnWorkBegin (write, the stream's size),
    // OnFTPWork during the transfer (from 0 again when a server that
    // refused the rename gets the file a second time), OnWorkEnd (always,
    // once begun), then on success OnStatus "Stored <name>." and
    // OnAfterPut, then those of Disconnect. The rename is logged as an INFO
    // line at level 1 before "Stored", once the size under the final name
    // was checked.
    bool TransmitBatch(const std::string &APath, TTextStream &AStream);

    // Bytes of the latest read progress report (downloads; stays 0 here).
    std::int64_t BytesRead() const { return FBytesRead; }
    // Bytes of the latest write progress report: after an upload, the bytes
    // that went over the data connection (for CR LF text, the file's size).
    std::int64_t BytesWritten() const { return FBytesWritten; }
    // Why the last TransmitBatch delivered nothing; empty after a delivery.
    const std::string &LastFailure() const { return FLastFailure; }
    // Its kind: an EFTPError's, ffConnect when the client was not connected,
    // ffOther for any other exception (the stream's, a handler's).
    TFTPFailure LastFailureKind() const { return FLastFailureKind; }

    // The address and user name in use (never the password).
    const TFTPAddress &Address() const { return FAddress; }
    const std::string &UserName() const { return FUserName; }

    // The limits of every wait; defaults as in TFTPTimeouts. Applies from
    // the next Connect.
    const TFTPTimeouts &Timeouts() const { return FTimeouts; }
    void SetTimeouts(const TFTPTimeouts &AValue) { FTimeouts = AValue; }
    // The stop check (see the top of this file); none by default. Called on
    // the client's thread; it may read what other threads set. Applies from
    // the next Connect.
    void SetStopCheck(std::function<bool()> ACheck) { FStopCheck = std::move(ACheck); }

    // Events. Optional; a handler's exception passes to the caller of the
    // operation that fired it (OnFTPWork's aborts the upload first).
    TNotifyEvent OnConnected;
    TNotifyEvent OnDisconnected;
    TNotifyEvent OnAfterClientLogin;
    TNotifyEvent OnAfterPut;
    TStatusEvent OnStatus;
    TWorkEvent OnWorkBegin; // ACount: the bytes expected
    TWorkEndEvent OnWorkEnd;
    // Progress reports: mode and bytes moved so far.
    TWorkEvent OnFTPWork;

private:
    // Stores the stream under the temporary name and renames it to AName;
    // falls back to AName itself where the server refuses either for good;
    // then checks AName's size. AStoredAs: the name the bytes went to last.
    void StoreWhole(TStream &AStream, const std::string &AName, std::string &AStoredAs,
                    bool &ALeftFile);
    // Stores under AName directly, after the server refused the temporary
    // way; logs the one WARNING with the refusal, and deletes ATemporary
    // first where the server holds it whole.
    void StoreUnderFinalName(TStream &AStream, const std::string &AName,
                             const EFTPError &ARefusal, const std::string &AWhat,
                             const std::string &ATemporary);
    // Renames ATemporary to AName on a server that does not rename over an
    // existing file: the old AName is moved aside first, deleted once the
    // new one has its name, and put back when the rename fails. True when
    // renamed; false when the server refused the move or the rename for
    // good (the old file keeps its name, or a WARNING says where it is).
    // Throws the other failures.
    bool ReplaceThroughAside(const std::string &ATemporary, const std::string &AName);
    // Asks the server for AName's size after the last store; throws
    // EFTPError (ffTransfer) when it is neither the bytes sent nor those
    // bytes with LF line ends, or when there is no AName - unless
    // ATemporary (the rename's source; empty after a store) is gone too:
    // the partner took the batch at once (an INFO line). A server that
    // tells no size is trusted, with one INFO line per transmission.
    // AAfter: "after the rename" or "after the store", for the messages.
    void CheckStoredSize(const std::string &AName, const std::string &AAfter,
                         const std::string &ATemporary);
    // Whether the server has no ARemoteName; throws the other failures.
    bool RemoteFileGone(const std::string &ARemoteName);
    // Deletes a file that a failed upload left; logs the outcome, throws
    // nothing of the network.
    void RemovePartialFile(const std::string &ARemoteName);
    // Frees the session; events when AWithEvents and there was a connection.
    void CloseSession(bool AWithEvents);
    void DoWork(TWorkMode AWorkMode, std::int64_t ACount);
    void Status(const std::string &AText);

    TFTPAddress FAddress;
    bool FAddressValid = false;
    std::string FHostSetting;
    std::string FUserName;
    std::string FPassword;
    TFTPTimeouts FTimeouts;
    std::function<bool()> FStopCheck;

    std::int64_t FBytesRead = 0;
    std::int64_t FBytesWritten = 0;
    std::string FLastFailure;
    // The INFO line about a server without sizes was written in this
    // transmission.
    bool FSizeUnknownSaid = false;
    TFTPFailure FLastFailureKind = TFTPFailure::ffOther;

    // The connection, one transport's session (uFTPSession.h); FOpen after
    // a successful Connect.
    std::unique_ptr<TFTPSession> FSession;
    bool FOpen = false;
};
