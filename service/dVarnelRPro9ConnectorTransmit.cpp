// Transmission of a batch to the partner's FTP site, one at a time.
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVLogging.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"

TFTPTimeouts ConnectorFTPTimeouts;

namespace {
TStopRequestCheck GStopRequestCheck;
} // namespace

void SetStopRequestCheck(TStopRequestCheck check) { GStopRequestCheck = std::move(check); }

bool StopRequestedElsewhere() { return GStopRequestCheck && GStopRequestCheck(); }

void TdlgConnectorLogic::TransmitBatch(const std::string &APath, TAnsiTextStream &AStream) {
    const char *area = "Connector.TransmitBatch";
    LogMessage(9, "BEGIN", LogTagEnter, area);
    LogMessage(1, "Transmitting " + APath + "...", LogTagInfo, area);
    NoteRunStep("sending the batch");
    LogMessage(9, "Entering critical section", LogTagInfo, area);
    if (!FTransmitCS)
        FTransmitCS = std::make_unique<std::mutex>();
    {
        std::lock_guard lock(*FTransmitCS);
        std::string step = "creating stream";
        try {
            LogMessage(2, "     Transmitting " + std::to_string(AStream.Size()) + " bytes",
                       LogTagInfo, area);
            step = "connecting to FTP server";
            TVarnelFTP ftp;
            ftp.SetTimeouts(ConnectorFTPTimeouts);
            // A stop request ends an upload that hangs, within a second: a
            // service manager would otherwise kill the process at its stop
            // time-out, in the middle of whatever it was doing.
            ftp.SetStopCheck([this] { return FClosing || StopRequestedElsewhere(); });
            ftp.OnConnected = [](TVarnelFTP &) {
                LogMessage(1, "Connected to Varnel site.", LogTagInfo, "FTPConnected");
            };
            ftp.OnAfterClientLogin = [](TVarnelFTP &) {
                LogMessage(1, "     ...logged in.", LogTagInfo, "FTPAfterPut");
            };
            ftp.OnStatus = [](TVarnelFTP &, const std::string &text) {
                LogMessage(1, "     ...status: " + text, LogTagInfo, "FTPStatus");
            };
            ftp.OnWorkBegin = [](TVarnelFTP &, TWorkMode, std::int64_t) {
                LogMessage(1, "     ...work begin", LogTagInfo, "FTPWorkBegin");
            };
            ftp.OnWorkEnd = [](TVarnelFTP &, TWorkMode) {
                LogMessage(1, "     ...work end", LogTagInfo, "FTPWorkEnd");
            };
            ftp.OnAfterPut = [](TVarnelFTP &) {
                LogMessage(1, "     ...put completed.", LogTagInfo, "FTPAfterPut");
            };
            ftp.OnDisconnected = [](TVarnelFTP &) {
                LogMessage(1, "Disconnected from Varnel site.", LogTagInfo, "FTPDisconnected");
            };
            ftp.Connect();
            if (ftp.Connected()) {
                bool delivered = true;
                if (!ConnectorSettings.DebugMode) {
                    delivered = ftp.TransmitBatch(APath, AStream);
                    if (!delivered) {
                        FLastTransmitError = ftp.LastFailure();
                        FLastUploadStopped = ftp.LastFailureKind() == TFTPFailure::ffStopped;
                    }
                }
                step = "disconnecting from FTP server";
                ConnectorSleep(0);
                ConnectorSleep(500);
                try {
                    ftp.Disconnect();
                } catch (...) {
                }
                LogMessage(2, "     " + std::to_string(ftp.BytesWritten()) + " bytes sent.",
                           LogTagInfo, area);
                FLastBatchDelivered = delivered;
            } else {
                LogMessage(2, "Connection failed", LogTagError, area);
                FLastTransmitError = "Connection failed";
            }
        } catch (const std::exception &e) {
            LogException(e, std::string(area) + " while " + step);
            FLastTransmitError = e.what();
            LogMessage(0, "The batch " + APath + " was not delivered.", LogTagError, area);
        }
    }
    LogMessage(9, "Leaving critical section", LogTagInfo, area);
    LogMessage(9, "END", LogTagExit, area);
}
