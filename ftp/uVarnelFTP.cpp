#include "uVarnelFTP.h"

#include "uFTPOverTLS.h"
#include "uFTPPlain.h"
#include "uFTPSFTP.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

namespace {

std::string RemoteFileName(const std::string &APath) {
    const std::size_t slash = APath.find_last_of('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

std::unique_ptr<TFTPSession> MakeSession(TFTPSessionSetup ASetup) {
    switch (ASetup.Address.Transport) {
    case TFTPTransport::ftExplicitTLS:
    case TFTPTransport::ftImplicitTLS:
        return std::make_unique<TFTPOverTLSSession>(std::move(ASetup));
    case TFTPTransport::ftSFTP:
        return std::make_unique<TSFTPSession>(std::move(ASetup));
    case TFTPTransport::ftPlain:
        break;
    }
    return std::make_unique<TFTPPlainSession>(std::move(ASetup));
}

} // namespace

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

    TFTPSessionSetup setup;
    setup.Address = FAddress;
    setup.UserName = FUserName;
    setup.Password = FPassword;
    setup.Timeouts = FTimeouts;
    setup.OnWork = [this](bool AUpload, std::int64_t ACount) {
        DoWork(AUpload ? TWorkMode::wmWrite : TWorkMode::wmRead, ACount);
    };
    setup.StopRequested = FStopCheck;
    std::unique_ptr<TFTPSession> session = MakeSession(std::move(setup));
    session->Prepare();

    Status("Connecting to " + FTPHostPortText(FAddress) + ".");
    FSession = std::move(session);
    try {
        FSession->Connect();
    } catch (const EFTPError &) {
        const bool greeted = FSession->Greeted();
        const bool loggedIn = FSession->LoggedIn();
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
        throw;
    }
    FOpen = true;
    if (OnConnected)
        OnConnected(*this);
    Status("Connected.");
    Status("Logged in.");
    if (OnAfterClientLogin)
        OnAfterClientLogin(*this);
}

bool TVarnelFTP::Connected() {
    return FSession && FOpen && FSession->Alive();
}

void TVarnelFTP::Disconnect() {
    CloseSession(true);
}

void TVarnelFTP::CloseSession(bool AWithEvents) {
    if (!FSession)
        return;
    const bool events = AWithEvents && FOpen;
    if (events)
        Status("Disconnecting.");
    FSession.reset();
    FOpen = false;
    if (events) {
        Status("Disconnected.");
        if (OnDisconnected)
            OnDisconnected(*this);
    }
}

void TVarnelFTP::RemovePartialFile(const std::string &ARemoteName) {
    try {
        FSession->Delete(ARemoteName, "Deleting the incomplete " + ARemoteName + " on " +
                                          FTPHostPortText(FAddress));
        LogMessage(1, "Deleted the incomplete " + ARemoteName + " on the FTP server.",
                   LogTagInfo, FTPTransmitArea);
    } catch (const EFTPError &error) {
        LogMessage(0, error.what(), LogTagWarning, FTPTransmitArea);
    }
}

void TVarnelFTP::StoreUnderFinalName(TStream &AStream, const std::string &AName,
                                     const EFTPError &ARefusal, const std::string &AWhat,
                                     const std::string &ATemporary) {
    LogMessage(0,
               "The FTP server refused " + AWhat + " (" + ARefusal.what() + "); " + AName +
                   " is stored under its final name instead",
               LogTagWarning, FTPTransmitArea);
    if (!ATemporary.empty()) {
        // The whole but unwanted temporary file goes first; a server
        // without renames may well refuse deletes too, and the next upload
        // replaces it anyway.
        try {
            FSession->Delete(ATemporary, "Deleting the temporary " + ATemporary + " on " +
                                             FTPHostPortText(FAddress));
            LogMessage(1, "Deleted the temporary " + ATemporary + " on the FTP server.",
                       LogTagInfo, FTPTransmitArea);
        } catch (const EFTPError &deleteError) {
            if (deleteError.Failure() == TFTPFailure::ffStopped)
                throw;
            LogMessage(1, deleteError.what(), LogTagInfo, FTPTransmitArea);
        }
    }
    AStream.SetPosition(0);
    FBytesWritten = 0;
    FSession->Store(AStream, AName);
}

void TVarnelFTP::CheckStoredSize(const std::string &AName, const std::string &AAfter,
                                 const std::string &ATemporary) {
    const std::int64_t sent = FSession->StoredBytes();
    const std::int64_t lineEnds = FSession->StoredLineEnds();
    const std::string host = FTPHostPortText(FAddress);
    std::optional<std::int64_t> size;
    try {
        size = FSession->RemoteSize(AName, "Checking " + AName + " on " + host + " " + AAfter);
    } catch (const EFTPError &e) {
        if (e.CurlCode() != CURLE_REMOTE_FILE_NOT_FOUND)
            throw;
        // No file under the final name. After a rename whose temporary file
        // is gone as well, the partner's pick-up has taken the batch
        // already; otherwise it did not arrive.
        if (!ATemporary.empty() && RemoteFileGone(ATemporary)) {
            LogMessage(1,
                       AName + " was gone from the FTP server when its size was asked, as was " +
                           ATemporary + ": the partner has taken it",
                       LogTagInfo, FTPTransmitArea);
            return;
        }
        throw EFTPError(TFTPFailure::ffTransfer, e.what(), e.CurlCode());
    }
    if (!size) {
        // An SFTP server shows an empty file without a size.
        if (sent == 0)
            return;
        if (!FSizeUnknownSaid)
            LogMessage(1,
                       "The FTP server does not tell the size of " + AName +
                           "; its answer is trusted that the file is whole",
                       LogTagInfo, FTPTransmitArea);
        FSizeUnknownSaid = true;
        return;
    }
    // The server keeps the CR LF line ends, or stores LF alone (a Unix
    // server in ASCII type).
    if (*size == sent || *size == sent - lineEnds)
        return;
    std::string expected = std::to_string(sent) + " bytes sent";
    if (lineEnds > 0)
        expected += " (" + std::to_string(sent - lineEnds) + " with LF line ends)";
    throw EFTPError(TFTPFailure::ffTransfer, "The FTP server shows " + AName + " with " +
                                                 std::to_string(*size) + " bytes " + AAfter +
                                                 ", not the " + expected);
}

bool TVarnelFTP::RemoteFileGone(const std::string &ARemoteName) {
    try {
        FSession->RemoteSize(ARemoteName, "Checking " + ARemoteName + " on " +
                                              FTPHostPortText(FAddress));
        return false;
    } catch (const EFTPError &e) {
        if (e.CurlCode() != CURLE_REMOTE_FILE_NOT_FOUND)
            throw;
        return true;
    }
}

bool TVarnelFTP::ReplaceThroughAside(const std::string &ATemporary, const std::string &AName) {
    const std::string aside = "." + AName + ".old";
    const std::string host = FTPHostPortText(FAddress);
    // Once the old file is moved, the partner has no file under AName until
    // the new one or the old one is back: a stop does not break these few
    // commands off (each waits at most the reply time).
    struct THeld {
        TFTPSession &Session;
        ~THeld() { Session.HoldStop(false); }
    } held{*FSession};
    FSession->HoldStop(true);
    try {
        FSession->MoveAside(AName, aside,
                            "Moving " + AName + " aside to " + aside + " on " + host);
    } catch (const EFTPError &e) {
        if (!FSession->RefusedForGood(e))
            throw;
        // Nothing changed: the old batch keeps its name.
        LogMessage(1, e.what(), LogTagInfo, FTPTransmitArea);
        return false;
    }
    try {
        FSession->Rename(ATemporary, AName,
                         "Renaming " + ATemporary + " to " + AName + " on " + host);
    } catch (const EFTPError &e) {
        // Asked before the next command replaces what the session knows of
        // the answer.
        const bool refused = FSession->RefusedForGood(e);
        try {
            FSession->Rename(aside, AName,
                             "Putting the previous " + AName + " back from " + aside + " on " +
                                 host);
        } catch (const EFTPError &back) {
            LogMessage(0,
                       "The partner has no " + AName + " now: its previous batch is kept as " +
                           aside + " on the FTP server, as putting it back failed (" +
                           back.what() + ")",
                       LogTagWarning, FTPTransmitArea);
        }
        if (!refused)
            throw;
        return false;
    }
    try {
        FSession->Delete(aside, "Deleting the previous " + AName + " (" + aside + ") on " + host);
    } catch (const EFTPError &e) {
        // The next replacement deletes it first.
        LogMessage(1, e.what(), LogTagInfo, FTPTransmitArea);
    }
    return true;
}

void TVarnelFTP::StoreWhole(TStream &AStream, const std::string &AName, std::string &AStoredAs,
                            bool &ALeftFile) {
    const std::string temp = "." + AName + ".part";
    AStoredAs = temp;
    ALeftFile = false;
    try {
        FSession->Store(AStream, temp);
    } catch (const EFTPError &e) {
        if (e.Failure() == TFTPFailure::ffStopped || !FSession->StoreRefusedForGood())
            throw;
        AStoredAs = AName;
        StoreUnderFinalName(AStream, AName, e, "the temporary name " + temp, "");
        CheckStoredSize(AName, "after the store", "");
        return;
    }
    // The whole file is on the server, under the temporary name.
    ALeftFile = true;
    bool aside = false;
    try {
        FSession->Rename(temp, AName,
                         "Renaming " + temp + " to " + AName + " on " + FTPHostPortText(FAddress));
    } catch (const EFTPError &e) {
        if (e.Failure() == TFTPFailure::ffStopped || !FSession->RefusedForGood(e))
            throw;
        // A server that does not rename over the old file gets it moved
        // aside first; any other refusal, or one of the move, leaves the old
        // file where it is and stores under the final name over it.
        aside = FSession->TargetBlockedRename(e) && ReplaceThroughAside(temp, AName);
        if (!aside) {
            ALeftFile = false;
            AStoredAs = AName;
            StoreUnderFinalName(AStream, AName, e, "to rename " + temp + " to " + AName, temp);
            CheckStoredSize(AName, "after the store", "");
            return;
        }
    }
    ALeftFile = false;
    // A server may confirm a rename it did not make.
    CheckStoredSize(AName, "after the rename", temp);
    LogMessage(1,
               "Renamed " + temp + " to " + AName + " on the FTP server" +
                   (aside ? " (after moving the old " + AName +
                                " aside, as the server does not rename over a file)"
                          : "") +
                   ".",
               LogTagInfo, FTPTransmitArea);
}

bool TVarnelFTP::TransmitBatch(const std::string &APath, TTextStream &AStream) {
    std::string step;
    bool delivered = false;
    bool stored = false;
    // Where the bytes went last, and whether a whole file waits there.
    std::string storedAs;
    bool leftFile = false;
    FLastFailure.clear();
    FSizeUnknownSaid = false;
    try {
        LogMessage(9, "BEGIN", LogTagEnter, FTPTransmitArea);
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
                    FBytesWritten = 0;
                    StoreWhole(*stream, name, storedAs, leftFile);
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
            LogException(e, FTPTransmitArea);
            FLastFailure = e.what();
            FLastFailureKind = e.Failure();
        } catch (const std::exception &e) {
            LogException(e, FTPTransmitArea);
            FLastFailure = e.what();
            FLastFailureKind = TFTPFailure::ffOther;
        } catch (...) {
            const Exception unknown("an exception of unknown type");
            LogException(unknown, FTPTransmitArea);
            FLastFailure = unknown.what();
            FLastFailureKind = TFTPFailure::ffOther;
        }
        // A failure after the server confirmed the file (an event handler's)
        // does not undo the delivery.
        if (!delivered)
            LogMessage(0, "Batch " + name + " was not delivered: " + FLastFailure, LogTagError,
                       FTPTransmitArea);
        else
            FLastFailure.clear();
        // What a broken upload left must not pass for a whole batch. After
        // a stop nothing more is sent: the next upload replaces the file.
        if (!stored && !storedAs.empty() && FSession &&
            FLastFailureKind != TFTPFailure::ffStopped &&
            (leftFile || FSession->StoreMayHaveLeftFile())) {
            step = "deleting the incomplete file";
            try {
                RemovePartialFile(storedAs);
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
        LogMessage(9, "Leaving critical section", LogTagInfo, FTPTransmitArea);
        LogMessage(9, "END", LogTagExit, FTPTransmitArea);
    } catch (const std::exception &e) {
        LogException(e, std::string(FTPTransmitArea) + " while " + step);
        throw;
    }
    return delivered;
}
