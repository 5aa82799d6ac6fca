// The configurator's main window: every setting of the configuration file,
// the store grid, the service dialog and the one-off actions (Run
// Immediately, Push Last, Reconnect, the support connection test).
//
// Life of the window: the constructor runs FormCreate (controls filled from
// the configuration file) and queues WMConfigInit, which opens the database
// session and fills the store grid once the window is on the screen.
// ConnectorSettings is loaded once, by FormCreate, and written by Save and
// Run Immediately; Close and Escape drop unsaved changes. When an existing
// file could not be read at start, the window says so and never writes it.
//
// Errors of button handlers and queued calls go to HandleException (a
// message box with their text); the window stays open. Message boxes go
// through ShowMessage (uHVDialogs.h), which tests replace.
//
// Window thread only. Several operations let pending events run while they
// wait (information boxes, the store query, the service and FTP actions),
// so another button's handler can run inside a waiting one.
#pragma once

#include "uVarnelSettingsRules.h"
#include "uHVDateTime.h"

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class TControlGrid;
class TControlPanel;

inline constexpr const char *ConfiguratorTitle = "Varnel Connector Configuration";
inline constexpr const char *ConfiguratorApplicationTitle = "Varnel Configurator for Retail Pro 8";

// Shown at start, followed by the reason, when the settings file exists but
// could not be read; and the refusal of every save that follows.
inline const std::string ConfigUnreadableText =
    "The settings file could not be read. The window shows the built-in settings, and Save "
    "will not overwrite the file. Correct the problem and start the configurator again.\n";
inline const std::string ConfigNotOverwrittenText =
    "The settings file could not be read when the configurator started, so it is not "
    "overwritten: saving would replace every setting with the ones shown. Correct the "
    "problem and start the configurator again.\n";

inline constexpr const char *NoRunRecordedText = "No run recorded yet";

// Hint text of the FTP server field: the forms it accepts.
inline constexpr const char *FTPServerHint =
    "host[:port], ftpes://host[:port], ftps://host[:port] or sftp://host[:port]";

// Why Push Last sends nothing while a run of the service is in progress.
inline constexpr const char *PushLastRunInProgressText =
    "A run of the connector is in progress and is writing the batch; nothing was sent. "
    "Try Push Last again when the run has finished.";

// The class identifier under which the crypto component was once
// registered; kept for the log of the start-up check.
inline constexpr const char *CryptoComponentCLSID = "{1AF44DC7-C896-46BA-B45B-C168FA7612A6}";

class TfrmVarnelConfig : public QWidget {
    Q_OBJECT
public:
    static constexpr int FormWidth = 700;
    static constexpr int FormHeight = 800;
    // Minutes shown when the stored interval is below one minute.
    static constexpr int DefaultIntervalMinutes = 10;
    static constexpr int DefaultDBConnectDelay = 120;

    explicit TfrmVarnelConfig(QWidget *AParent = nullptr);
    ~TfrmVarnelConfig() override;

    // --- Controls (object names as the members).
    QTabWidget *pcMain;
    QWidget *pgSettings;
    QWidget *pgAdvanced;
    QLabel *lblStatus;
    // The outcome of the service's last run (ShowLastRun).
    QLabel *lblLastRun;
    QPushButton *btnCheckService;
    QPushButton *btnSave;
    QPushButton *btnCancel;

    // Settings page.
    TControlGrid *grdIncluded;
    TControlPanel *Panel8; // hidden template row of the store grid
    QLabel *lblSubsidiary, *lblSubsidiaryNum, *lblSubsidiaryName;
    QLabel *lblStore, *lblStoreNum, *lblStoreCode, *lblStoreName, *lblInclude;
    QLabel *lblMerchantID;
    QLineEdit *edtMerchantID;
    QGroupBox *rgScheduling;
    QRadioButton *rbIntervals, *rbTimes;
    QWidget *pnlScheduleTimes;
    // [day 0 = Sunday][field 0..5]: edtSundayTime1 ... edtSaturdayTime6.
    std::array<std::array<QLineEdit *, 6>, 7> edtScheduleTimes;
    QLabel *lblSleepRange1, *lblSleepRange2;
    QLineEdit *edtSleepBegin, *edtSleepEnd;
    QLabel *lblScanInterval;
    QSpinBox *spnScanInterval;
    QPushButton *btnRunImmediate;
    QPushButton *btnPushLast;

    // Advanced page.
    QSpinBox *spnLoggingLevel;
    QCheckBox *cbDebug;
    QLineEdit *edtDBHostname;
    QPushButton *btnReconnect;
    QLineEdit *edtDBConnectDelay;
    QLineEdit *edtFTPServer, *edtFTPUsername, *edtFTPPassword;
    QCheckBox *cbIncludeItemDescription;
    QCheckBox *cbRestartOnMissingData;
    QCheckBox *cbNotifyOnStartup;
    QPushButton *btnTestHolvardServices;
    QLabel *lblTestHolvardServices;

    // --- Settings (fVarnel9Config.cpp).
    void FormCreate();
    // Opens the session and fills the store grid behind a "please wait"
    // box; queued by FormCreate. Emits ConfigInitDone at its end, also
    // after a failure.
    void WMConfigInit();
    // Whether the settings controls may be saved; otherwise shows the page
    // of the field at fault, says why (one message box) and gives the field
    // the focus. The one-minute rule of the interval guards only the
    // schedule in force: in Times mode the hidden interval is saved as it
    // is. Nothing may be saved after the settings file could not be read at
    // start.
    bool CheckSettingsControls();
    // Every settings control into ConnectorSettings, then SaveConfig. False,
    // with nothing changed or written, when CheckSettingsControls refuses.
    bool ControlsToConfig();
    void btnSaveClick();
    void btnCancelClick();
    void rgSchedulingClick();
    // 0 Intervals, 1 Times.
    int SchedulingIndex() const;
    void SetSchedulingIndex(int AIndex);
    // Normalises the time typed into AEdit; on a rejection shows "Invalid
    // date time entered: "<text>"" and gives the focus back to the field,
    // whose text stays as typed. Returns whether the text was accepted.
    bool ValidateTimeControl(QLineEdit *AEdit);
    static void TimeToEdit(QLineEdit *AEdit, TDateTime AValue);
    static TDateTime TimeFromEdit(const QLineEdit *AEdit);
    // Checks that the string crypto works (a known-answer test of TCrypt);
    // logs a failure and returns false, never throws.
    bool EnsureCryptoComponent();
    // The 44 time fields (42 weekly ones, then sleep begin and end).
    std::array<QLineEdit *, 44> TimeEdits() const;

    // The last record of the run history as one line: its start time and
    // "delivered", or "not delivered: " and the reason; NoRunRecordedText
    // without a record. Reads the history file; never throws.
    static std::string LastRunText();
    // LastRunText into lblLastRun; run by FormCreate with the settings,
    // when the service dialog closes, and by tmLastRun whenever the run
    // history's size or modification time has changed (a run of the service
    // ended while the window is open).
    void ShowLastRun();
    // How often tmLastRun looks at the run history (a stat, no read).
    static constexpr int LastRunPollMs = 2000;
    QTimer *tmLastRun;

    // --- Store grid (fVarnel9ConfigStores.cpp).
    // Refills the grid from RProConnection; the caller holds the session.
    void LoadStoreGrid();
    void SetStoreGridEnabled(bool AEnabled);
    bool StoreGridEnabled() const;
    // Rebuilds IncludedLocations from the rows (first step of Save when the
    // grid is enabled).
    void StoreGridToConfig();
    // True while LoadStoreGrid waits for the store query.
    bool LoadingStores() const { return FLoadingStores; }

    // --- Actions (fVarnel9ConfigActions.cpp).
    void btnRunImmediateClick();
    void ShowRunImmediateState();
    // The colour of the Run Immediately button's lower half now.
    QColor RunImmediateColor() const { return FRunImmediateColor; }
    void btnPushLastClick();
    void FTPConnected();
    void FTPDisconnected();
    void btnReconnectClick();
    void btnTestHolvardServicesClick();
    void btnCheckServiceClick();
    // Where Push Last looks for the current batch of the merchant: the
    // file the service writes, named after the merchant ID with the same
    // characters left out. Empty when no character of the ID is left.
    static std::string PushLastBatchPath();

    bool ConfigInitFinished() const { return FConfigInitFinished; }

signals:
    void ConfigInitDone();

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    void BuildSettingsPage();
    void BuildAdvancedPage();
    void BuildStoreGrid(QWidget *AParent, class QVBoxLayout *ALayout);
    void ConnectHandlers();
    void ConfigToControls();
    void ConfigToLoggingControls();
    // The run history's size and modification time, -1 each without a file.
    static void HistoryStamp(std::int64_t &ASize, std::int64_t &ATime);

    // Why the settings file could not be read at start; empty when it was
    // read or did not exist.
    std::string FConfigLoadError;
    // The run history's size and modification time when ShowLastRun last
    // read it; -1 for a file that was not there.
    std::int64_t FHistorySize = -1;
    std::int64_t FHistoryTime = -1;
    bool FLoadingStores = false;
    bool FConfigInitFinished = false;
    QColor FRunImmediateColor;
};
