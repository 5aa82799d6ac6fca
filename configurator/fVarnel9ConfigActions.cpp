// The one-off actions of the main window: Run Immediately, Push Last,
// Reconnect, the support connection test and the service dialog.
#include "fVarnel9Config.h"

#include "fVarnelCheckService.h"
#include "uHVDialogs.h"
#include "uHVFileNames.h"
#include "uHVGeneral.h"
#include "uHVHttpGet.h"
#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVRunLock.h"
#include "uHVServiceHost.h"
#include "uHVTextStream.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"
#include "uVarnelRunHistory.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

namespace {

QString Q(const std::string &text) {
    return QString::fromStdString(text);
}
std::string S(const QString &text) {
    return text.toStdString();
}

// Lower half of the Run Immediately button, and its end colour under the
// mouse, with the flag set and clear.
const QColor RunImmediateSet(255, 0, 0);
const QColor RunImmediateClear(192, 192, 192);
const QColor RunImmediateClearHover(244, 248, 255);

QString GradientSheet(const QColor &lower, const QColor &hoverEnd) {
    const auto css = [](const QColor &c) { return c.name(QColor::HexRgb); };
    return QString("QPushButton#btnRunImmediate { border: 1px solid #8a8a8a; border-radius: 3px;"
                   " padding: 3px 12px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
                   " stop:0 #ffffff, stop:0.49 #ececec, stop:0.5 %1, stop:1 %1); }"
                   " QPushButton#btnRunImmediate:hover { background: qlineargradient(x1:0, y1:0,"
                   " x2:0, y2:1, stop:0 #ffffff, stop:0.49 #f4f4f4, stop:0.5 %1, stop:1 %2); }")
        .arg(css(lower), css(hoverEnd));
}

} // namespace

// --- Run Immediately

void TfrmVarnelConfig::btnRunImmediateClick() {
    // Settings that cannot be saved ask for no run either.
    if (!CheckSettingsControls())
        return;
    ConnectorSettings.RunImmediate = true;
    ShowRunImmediateState();
    // Saves every settings control as well; the store grid is not read
    // back (only Save does that).
    ControlsToConfig();
}

void TfrmVarnelConfig::ShowRunImmediateState() {
    const bool set = ConnectorSettings.RunImmediate;
    FRunImmediateColor = set ? RunImmediateSet : RunImmediateClear;
    btnRunImmediate->setStyleSheet(
        GradientSheet(FRunImmediateColor, set ? RunImmediateSet : RunImmediateClearHover));
    QCoreApplication::processEvents();
    // The style sheet changes the button's natural height; keep it level
    // with Push Last beside it.
    btnRunImmediate->setFixedHeight(btnPushLast->sizeHint().height());
    btnRunImmediate->update();
}

// --- Push Last

std::string TfrmVarnelConfig::PushLastBatchPath() {
    // The folder the service writes its batch into, whatever the current
    // directory of the configurator, and the name the service gives it: a
    // merchant ID never names a file outside that folder.
    const std::string stem = FileNameStem(ConnectorSettings.MerchantID);
    if (stem.empty())
        return std::string();
    return JoinPath({ExeDir(), "Batch", stem + ".csv"});
}

void TfrmVarnelConfig::btnPushLastClick() {
    LogEnter(1, "btnPushLastClick");
    int transmitted = 0;
    try {
        TConnectorSettings &s = ConnectorSettings;
        s.FTPHost = Trim(S(edtFTPServer->text()));
        s.FTPUserName = Trim(S(edtFTPUsername->text()));
        s.FTPPassword = Trim(S(edtFTPPassword->text()));
        LogMessage(1, "Transmitting last set of batches", LogTagInfo, "");
        // Held until the upload is over, so that no run starts writing the
        // batch while it is sent; a batch that a run is writing now is not
        // sent at all. Without a batch folder there is no batch to guard.
        const std::string batchDir = JoinPath({ExeDir(), "Batch"});
        TRunLock runLock(batchDir);
        std::error_code dirError;
        if (std::filesystem::is_directory(batchDir, dirError) && !runLock.TryAcquire()) {
            LogMessage(1, "     " + std::string(PushLastRunInProgressText), LogTagWarning,
                       "btnPushLastClick");
            lblStatus->setText(PushLastRunInProgressText);
            ShowMessage(PushLastRunInProgressText);
            LogExit(1, "btnPushLastClick");
            return;
        }
        // Freed (and disconnected, if still connected) on every path.
        TVarnelFTP ftp;
        lblStatus->setText("FTP connecting");
        QCoreApplication::processEvents();
        ftp.OnConnected = [this](TVarnelFTP &) { FTPConnected(); };
        ftp.OnDisconnected = [this](TVarnelFTP &) { FTPDisconnected(); };
        ftp.Connect();
        LogMessage(1, "     Merchant ID: " + s.MerchantID, LogTagInfo, "btnPushLastClick");
        const std::string path = PushLastBatchPath();
        std::error_code ec;
        if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
            TAnsiTextStream stream(std::make_unique<TFileStream>(path, TFileMode::fmOpenRead));
            // Recorded in the run history while the run lock is held, as a
            // Push Last (no run: the schedule, the status's last run and the
            // sudden-drop median pass over it): the service's delivery
            // retries follow the newest batch, end when this one arrived and
            // take it over when it did not.
            TRunRecord record;
            record.Kind = TRunKind::rkPushLast;
            record.Start = Now();
            record.BatchBytes = stream.Size();
            const bool delivered = ftp.TransmitBatch(path, stream);
            record.End = Now();
            record.Delivered = delivered;
            record.RemoteName = std::filesystem::path(path).filename().string();
            record.Transport = FTPTransportName(s.FTPHost);
            record.Archive = path;
            if (!delivered)
                record.Reason = "the batch was not delivered: " + ftp.LastFailure();
            AppendRunRecord(record);
            // A batch that did not arrive is a failed test, not a success
            // with a count of 1.
            if (!delivered)
                throw EFTPError(ftp.LastFailureKind(), ftp.LastFailure());
            ++transmitted;
        } else {
            LogMessage(1, "     No file found for that merchant ID", LogTagInfo,
                       "btnPushLastClick");
        }
        ftp.Disconnect();
        const std::string result = "Connection was successful, and " + std::to_string(transmitted) +
                                   " batch files were transmitted.";
        lblStatus->setText(Q(result));
        ShowMessage(result);
    } catch (const std::exception &e) {
        LogException(e, "btnPushLastClick");
        const std::string type = ExceptionClassName(e);
        ShowMessage("FTP test failed with exception " + type + "\n" + e.what());
        lblStatus->setText(Q(type + ": " + e.what()));
    }
    LogExit(1, "btnPushLastClick");
}

void TfrmVarnelConfig::FTPConnected() {
    lblStatus->setText("FTP connected, transmitting...");
    QCoreApplication::processEvents();
}

void TfrmVarnelConfig::FTPDisconnected() {
    lblStatus->setText("FTP disconnected");
    QCoreApplication::processEvents();
}

// --- Reconnect

void TfrmVarnelConfig::btnReconnectClick() {
    if (FLoadingStores) {
        // The session is in use by the load that is waiting for its query.
        LogMessage(1, "Store list is still loading -- reconnect ignored", LogTagInfo,
                   "btnReconnectClick");
        return;
    }
    ApplyLogLevel(9);
    LogEnter(9, "btnReconnectClick");
    {
        TInformationBox box(this, "Connecting...");
        SetStoreGridEnabled(false);
        if (RProConnection()) {
            LogMessage(7, "Releasing existing session", LogTagInfo, "btnReconnectClick");
            ReleaseSession();
        }
        ConnectorSettings.DBHostName = Trim(S(edtDBHostname->text()));
        LogMessage(7,
                   "Host name set to \"" + ConnectorSettings.DBHostName + "\", getting session...",
                   LogTagInfo, "btnReconnectClick");
        GetSession();
        LogMessage(7, "Returned from GetSession, loading store grid", LogTagInfo,
                   "btnReconnectClick");
        struct TRelease {
            ~TRelease() {
                LogMessage(7, "Releasing session", LogTagInfo, "btnReconnectClick");
                ReleaseSession();
            }
        } release;
        LoadStoreGrid();
    }
    if (ConnectorSettings.DBHostName.empty())
        ShowMessage("Connected to RPROODS");
    else
        ShowMessage("Connected to database hosted on " + S(edtDBHostname->text()));
    LogExit(9, "btnReconnectClick");
}

// --- Support connection test

void TfrmVarnelConfig::btnTestHolvardServicesClick() {
    lblTestHolvardServices->clear();
    QCoreApplication::processEvents();
    const TDateTime start = Now();
    // Bounded like the notifier's own requests, so that an unresponsive
    // service cannot freeze the window.
    const THTTPAnswer answer =
        HttpGet(SupportURL() + "/areyouthere", SupportConnectTimeoutMs(), SupportTotalTimeoutMs());
    const TDateTime elapsed = Now() - start;
    lblTestHolvardServices->setText(
        Q(answer.StatusText + "  (" + FormatDateTime("ss.zzz", elapsed) + " secs)"));
}

// --- Service dialog

void TfrmVarnelConfig::btnCheckServiceClick() {
    TfrmCheckService dialog(this);
    dialog.Execute(VarnelServiceName);
    // A service started from the dialog may have run meanwhile.
    ShowLastRun();
}
