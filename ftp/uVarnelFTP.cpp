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
        return;
    }
    // The whole file is on the server, under the temporary name.
    ALeftFile = true;
    try {
        FSession->Rename(temp, AName,
                         "Renaming " + temp + " to " + AName + " on " + FTPHostPortText(FAddress));
    } catch (const EFTPError &e) {
        if (e.Failure() == TFTPFailure::ffStopped || !FSession->RefusedForGood(e))
            throw;
        ALeftFile = false;
        AStoredAs = AName;
        StoreUnderFinalName(AStream, AName, e, "to rename " + temp + " to " + AName, temp);
        return;
    }
    ALeftFile = false;
    LogMessage(1,
               "Renamed " + temp + " to " + AName + " on the FTP server" +
                   (FSession->Replaced() ? " (after removing the old " + AName +
                                               ", as the server does not rename over a file)"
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
