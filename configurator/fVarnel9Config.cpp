// The main window: its controls, start-up, settings transfer, scheduling
// switch, time fields, Save and Close. The store grid and the actions are
// in fVarnel9ConfigStores.cpp and fVarnel9ConfigActions.cpp.
#include "fVarnel9Config.h"

#include "uHVControlGrid.h"
#include "uHVCrypto.h"
#include "uHVDialogs.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uVarnelLogo.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"
#include "uVarnelRunHistory.h"
#include "uVarnelSettingsRules.h"
#include "uVarnelTimeEntry.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

namespace {

// Index 0 is Sunday. The same day index is used by edtScheduleTimes and
// ConnectorSettings.ScheduleTimes, and each name also goes into object names such as "lblSunday"
// and "edtSundayTime1".
constexpr const char *DayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Tooltip for the 42 weekday time fields built in BuildSettingsPage.
constexpr const char *TimeHint = "Enter the time as HH:MM am/pm";
constexpr const char *SleepHint =
    "Enter the time period during which the connector should not run, such as during "
    "scheduled backups.  Enter the time as HH:MM am/pm";

// Known answer of the crypto self-test: the text below, blank-padded to
// whole blocks, under the key below, in upper-case hexadecimal.
constexpr const char *CryptoTestKey = "VarnelSelfTest16";
// EncStr pads this text with blanks, so EnsureCryptoComponent trims the decrypted text before it
// compares it with this.
constexpr const char *CryptoTestText = "Varnel crypto self-test";
// Compared with the EncStr output as plain strings, so the case and the length must match exactly.
constexpr const char *CryptoTestCipher = "5C8AF63612C0A39B25F1FC2353C492920B1B1B5A033C5B21";

// Qt's conversion reads the std::string as UTF-8. S below is its inverse.
QString Q(const std::string &text) {
    return QString::fromStdString(text);
}
std::string S(const QString &text) {
    return text.toStdString();
}

// Bold copy of the label's own default font, so only the weight changes. The parent owns the
// label.
QLabel *Heading(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Returns the same label, so that a label can be created and named inside an addWidget or addRow
// call.
QLabel *Named(QLabel *label, const char *name) {
    label->setObjectName(name);
    return label;
}

// The fixed width of 88 leaves room on either side of the 80 by 80 logo, and it keeps the text
// column the same on both pages.
QLabel *PageLogo(QWidget *parent) {
    auto *logo = new QLabel(parent);
    logo->setPixmap(VarnelLogo(QSize(80, 80)));
    logo->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    logo->setFixedWidth(88);
    return logo;
}

// The title of a setting's field, for a refused save.
std::string FieldTitle(const std::string &key) {
    // Only keys whose refusal is shown with a title are listed. "scaninterval" is not needed,
    // because CheckSettingsControls shows that reason by itself.
    static const std::pair<const char *, const char *> titles[] = {
        {"merchantid", "Merchant ID"},      {"dbhostname", "Database host"},
        {"ftphost", "FTP server"},          {"ftpusername", "FTP user name"},
        {"ftppassword", "FTP password"}};
    for (const auto &[name, title] : titles)
        if (key == name)
            return title;
    // An unknown key is shown as the key itself rather than as an empty title.
    return key;
}

} // namespace

// Order matters: both pages and every control must exist before ConnectHandlers binds them.
// FormCreate then fills the controls, and the timer starts last, so its first tick compares
// against the stamps that FormCreate's ShowLastRun has set.
TfrmVarnelConfig::TfrmVarnelConfig(QWidget *AParent) : QWidget(AParent) {
    setObjectName("frmVarnelConfig");
    setWindowTitle(ConfiguratorTitle);
    setFixedSize(FormWidth, FormHeight);
    // Centred on the primary screen's available area. With no screen, the window keeps its default
    // position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // The pages are created without a parent. addTab reparents them to the tab widget, which then
    // owns them.
    pcMain = new QTabWidget(this);
    pcMain->setObjectName("pcMain");
    pgSettings = new QWidget;
    pgSettings->setObjectName("pgSettings");
    pgAdvanced = new QWidget;
    pgAdvanced->setObjectName("pgAdvanced");
    pcMain->addTab(pgSettings, "Settings");
    pcMain->addTab(pgAdvanced, "Advanced");
    BuildSettingsPage();
    BuildAdvancedPage();

    lblStatus = Named(new QLabel(this), "lblStatus");
    lblStatus->setAlignment(Qt::AlignCenter);
    lblLastRun = Named(new QLabel(this), "lblLastRun");
    lblLastRun->setAlignment(Qt::AlignCenter);
    lblLastRun->setWordWrap(true);
    lblLastRun->setToolTip("The outcome of the service's last run, from its run history");

    btnCheckService = new QPushButton("Check Service", this);
    btnCheckService->setObjectName("btnCheckService");
    btnSave = new QPushButton("Save", this);
    btnSave->setObjectName("btnSave");
    btnCancel = new QPushButton("Close", this);
    btnCancel->setObjectName("btnCancel");

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnCheckService);
    buttons->addStretch();
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(pcMain, 1);
    layout->addWidget(lblStatus);
    layout->addWidget(lblLastRun);
    layout->addLayout(buttons);

    // The timer only polls. The run history is re-read only when the file's size or time changes.
    tmLastRun = new QTimer(this);
    tmLastRun->setObjectName("tmLastRun");
    tmLastRun->setInterval(LastRunPollMs);

    ConnectHandlers();
    FormCreate();
    tmLastRun->start();
}

// The child widgets, layouts, timer and shortcut are deleted through Qt parent ownership.
TfrmVarnelConfig::~TfrmVarnelConfig() = default;

void TfrmVarnelConfig::BuildSettingsPage() {
    auto *page = new QHBoxLayout(pgSettings);
    page->addWidget(PageLogo(pgSettings));
    auto *col = new QVBoxLayout;
    page->addLayout(col, 1);

    col->addWidget(Heading("Indicate the stores to be included in the export", pgSettings));
    BuildStoreGrid(pgSettings, col);

    col->addWidget(Heading("Enter the information to identify you to Varnel Retail", pgSettings));
    auto *merchant = new QHBoxLayout;
    lblMerchantID = Named(new QLabel("Merchant ID:", pgSettings), "lblMerchantID");
    edtMerchantID = new QLineEdit(pgSettings);
    edtMerchantID->setObjectName("edtMerchantID");
    edtMerchantID->setToolTip("Enter merchant ID provided to you by Varnel Retail");
    // The label shares the edit's tooltip, so hovering over either gives the same hint.
    lblMerchantID->setToolTip(edtMerchantID->toolTip());
    merchant->addWidget(lblMerchantID);
    merchant->addWidget(edtMerchantID, 1);
    col->addLayout(merchant);

    col->addWidget(Heading("Then set the schedule for scanning your inventory", pgSettings));
    rgScheduling = new QGroupBox("Scheduling", pgSettings);
    rgScheduling->setObjectName("rgScheduling");
    rgScheduling->setToolTip("Select whether the connector should run at intervals or specific "
                             "times during the week.");
    rbIntervals = new QRadioButton("Intervals", rgScheduling);
    rbIntervals->setObjectName("rbIntervals");
    rbTimes = new QRadioButton("Times", rgScheduling);
    rbTimes->setObjectName("rbTimes");
    // Checked before ConnectHandlers, so no toggled handler runs here. The visibility that matches
    // Times is set by the hide loop below instead.
    rbTimes->setChecked(true);
    auto *radios = new QGridLayout(rgScheduling);
    radios->addWidget(rbIntervals, 0, 0);
    radios->addWidget(rbTimes, 0, 1);
    col->addWidget(rgScheduling);

    // Intervals mode: the interval and the sleep window (hidden at start,
    // the window starts in Times mode).
    auto *interval = new QHBoxLayout;
    lblScanInterval = Named(new QLabel("Interval, in minutes:", pgSettings), "lblScanInterval");
    spnScanInterval = new QSpinBox(pgSettings);
    spnScanInterval->setObjectName("spnScanInterval");
    // 0 is allowed in the box, but FormCreate shows at least DefaultIntervalMinutes. On save,
    // SettingProblem judges the value in milliseconds.
    spnScanInterval->setRange(0, MaxIntervalMinutes);
    spnScanInterval->setToolTip("The interval between exports, expressed in minutes");
    spnScanInterval->setFixedWidth(80);
    interval->addWidget(lblScanInterval);
    interval->addWidget(spnScanInterval);
    interval->addStretch();
    col->addLayout(interval);
    auto *sleep = new QHBoxLayout;
    lblSleepRange1 = Named(new QLabel("Sleep between:", pgSettings), "lblSleepRange1");
    lblSleepRange2 = Named(new QLabel("and", pgSettings), "lblSleepRange2");
    edtSleepBegin = new QLineEdit(pgSettings);
    edtSleepBegin->setObjectName("edtSleepBegin");
    edtSleepEnd = new QLineEdit(pgSettings);
    edtSleepEnd->setObjectName("edtSleepEnd");
    // Both sleep fields get the same hint and width.
    for (QLineEdit *edit : {edtSleepBegin, edtSleepEnd}) {
        edit->setToolTip(SleepHint);
        edit->setFixedWidth(80);
    }
    sleep->addWidget(lblSleepRange1);
    sleep->addWidget(edtSleepBegin);
    sleep->addWidget(lblSleepRange2);
    sleep->addWidget(edtSleepEnd);
    sleep->addStretch();
    col->addLayout(sleep);
    // Hidden to match rbTimes being checked. After this, rgSchedulingClick alone switches the
    // visibility.
    for (QWidget *w :
         std::initializer_list<QWidget *>{lblScanInterval, spnScanInterval, lblSleepRange1,
                                          lblSleepRange2, edtSleepBegin, edtSleepEnd})
        w->hide();

    // Times mode: six fields for each weekday.
    pnlScheduleTimes = new QWidget(pgSettings);
    pnlScheduleTimes->setObjectName("pnlScheduleTimes");
    auto *times = new QGridLayout(pnlScheduleTimes);
    times->setContentsMargins(0, 0, 0, 0);
    times->setVerticalSpacing(3);
    // Grid with one column per day. Row 0 holds the day name and rows 1 to 6 the fields, named
    // "edt<Day>Time1" to "edt<Day>Time6".
    for (int day = 0; day < 7; ++day) {
        // The temporary std::string lives until the end of the full expression, so its c_str stays
        // valid while the name is copied.
        auto *name = Named(new QLabel(DayNames[day], pnlScheduleTimes),
                           ("lbl" + std::string(DayNames[day])).c_str());
        name->setAlignment(Qt::AlignCenter);
        times->addWidget(name, 0, day);
        for (int field = 0; field < 6; ++field) {
            auto *edit = new QLineEdit(pnlScheduleTimes);
            edit->setObjectName(
                Q("edt" + std::string(DayNames[day]) + "Time" + std::to_string(field + 1)));
            edit->setToolTip(TimeHint);
            edit->setFixedWidth(72);
            // The [day][field] position is the same as in ConnectorSettings.ScheduleTimes, which
            // ConfigToControls and ControlsToConfig rely on.
            edtScheduleTimes[day][field] = edit;
            times->addWidget(edit, field + 1, day, Qt::AlignHCenter);
        }
    }
    col->addWidget(pnlScheduleTimes);

    auto *actions = new QHBoxLayout;
    btnRunImmediate = new QPushButton("Run Immediately", pgSettings);
    btnRunImmediate->setObjectName("btnRunImmediate");
    btnRunImmediate->setToolTip("Click this to set a flag in the configuration that tells the "
                                "service to perform an extract as soon as possible.");
    btnPushLast = new QPushButton("Push Last", pgSettings);
    btnPushLast->setObjectName("btnPushLast");
    btnPushLast->setToolTip("Push last set of batch files up to Tessary.  This is useful for "
                            "testing the FTP connection.");
    actions->addWidget(btnRunImmediate);
    actions->addWidget(btnPushLast);
    actions->addStretch();
    col->addLayout(actions);
    col->addStretch();
}

void TfrmVarnelConfig::BuildAdvancedPage() {
    auto *page = new QHBoxLayout(pgAdvanced);
    page->addWidget(PageLogo(pgAdvanced));
    auto *col = new QVBoxLayout;
    page->addLayout(col, 1);
    QWidget *p = pgAdvanced;

    // Each call adds a new form layout to the end of col, so the sections appear in the order the
    // calls are made.
    const auto form = [&col] {
        auto *f = new QFormLayout;
        f->setLabelAlignment(Qt::AlignRight);
        col->addLayout(f);
        return f;
    };

    col->addWidget(Heading("Use this to change how much logging is done. ", p));
    QFormLayout *logging = form();
    spnLoggingLevel = new QSpinBox(p);
    spnLoggingLevel->setObjectName("spnLoggingLevel");
    // setValue clamps to this range, including the level that ConfigToLoggingControls reads back.
    spnLoggingLevel->setRange(0, 9);
    spnLoggingLevel->setToolTip("Controls the verbosity of the logging output");
    spnLoggingLevel->setFixedWidth(60);
    logging->addRow(Named(new QLabel("Logging level:", p), "lblLoggingLevel"), spnLoggingLevel);

    col->addWidget(
        Heading("Advanced Settings: Don't alter these unless you know what you're doing.", p));
    QFormLayout *advanced = form();
    cbDebug = new QCheckBox(p);
    cbDebug->setObjectName("cbDebug");
    advanced->addRow(Named(new QLabel("Debug:", p), "lblDebug"), cbDebug);

    edtDBHostname = new QLineEdit(p);
    edtDBHostname->setObjectName("edtDBHostname");
    edtDBHostname->setToolTip(
        "The machine name of the server hosting the Oracle database -- not the TNS name alias");
    btnReconnect = new QPushButton("Reconnect", p);
    btnReconnect->setObjectName("btnReconnect");
    auto *host = new QHBoxLayout;
    host->addWidget(edtDBHostname, 1);
    host->addWidget(btnReconnect);
    advanced->addRow(Named(new QLabel("Database host name:", p), "lblDBHostname"), host);

    // The "120" shown here is replaced by the loaded DBConnectDelay in FormCreate. The validator
    // accepts digits only, and also an empty text, which ControlsToConfig turns into
    // DefaultDBConnectDelay.
    edtDBConnectDelay = new QLineEdit("120", p);
    edtDBConnectDelay->setObjectName("edtDBConnectDelay");
    edtDBConnectDelay->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edtDBConnectDelay));
    edtDBConnectDelay->setToolTip("When the service starts, this is the number of seconds that "
                                  "we allow Oracle to settle before accessing the database.");
    edtDBConnectDelay->setFixedWidth(80);
    auto *delay = new QHBoxLayout;
    delay->addWidget(edtDBConnectDelay);
    delay->addWidget(Named(new QLabel("seconds", p), "lblDBConnectDelaySeconds"));
    delay->addStretch();
    advanced->addRow(Named(new QLabel("Data connect delay:", p), "lblDBConnectDelay"), delay);

    edtFTPServer = new QLineEdit(p);
    edtFTPServer->setObjectName("edtFTPServer");
    edtFTPServer->setToolTip("Tessary FTP server host name");
    // The placeholder shows only while the field is empty.
    edtFTPServer->setPlaceholderText(FTPServerHint);
    advanced->addRow(Named(new QLabel("FTP server:", p), "lblFTPServer"), edtFTPServer);
    edtFTPUsername = new QLineEdit(p);
    edtFTPUsername->setObjectName("edtFTPUsername");
    edtFTPUsername->setToolTip("Tessary FTP username");
    advanced->addRow(Named(new QLabel("Username:", p), "lblFTPUsername"), edtFTPUsername);
    edtFTPPassword = new QLineEdit(p);
    edtFTPPassword->setObjectName("edtFTPPassword");
    edtFTPPassword->setToolTip("Tessary FTP password");
    edtFTPPassword->setEchoMode(QLineEdit::Password);
    // Masked with "*" whatever character the style would use.
    edtFTPPassword->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    advanced->addRow(Named(new QLabel("Password:", p), "lblFTPPassword"), edtFTPPassword);

    col->addWidget(Heading("Custom flags", p));
    QFormLayout *custom = form();
    cbIncludeItemDescription = new QCheckBox(p);
    cbIncludeItemDescription->setObjectName("cbIncludeItemDescription");
    custom->addRow(Named(new QLabel("Include item description:", p), "lblIncludeItemDescription"),
                   cbIncludeItemDescription);

    col->addWidget(Heading("Support flags", p));
    QFormLayout *support = form();
    cbRestartOnMissingData = new QCheckBox(p);
    cbRestartOnMissingData->setObjectName("cbRestartOnMissingData");
    support->addRow(Named(new QLabel("Restart service when database issues are detected:", p),
                          "lblRestartOnMissingData"),
                    cbRestartOnMissingData);
    cbNotifyOnStartup = new QCheckBox(p);
    cbNotifyOnStartup->setObjectName("cbNotifyOnStartup");
    support->addRow(Named(new QLabel("Send a notification to support when service restarts:", p),
                          "lblNotifyOnStartup"),
                    cbNotifyOnStartup);

    col->addWidget(Heading("Tests", p));
    auto *tests = new QHBoxLayout;
    btnTestHolvardServices = new QPushButton("Test connection to Holvard services", p);
    btnTestHolvardServices->setObjectName("btnTestHolvardServices");
    lblTestHolvardServices = Named(new QLabel(p), "lblTestHolvardServices");
    tests->addWidget(btnTestHolvardServices);
    tests->addWidget(lblTestHolvardServices, 1);
    col->addLayout(tests);
    col->addStretch();
}

void TfrmVarnelConfig::ConnectHandlers() {
    // Each button is bound to a member-function pointer. The call goes through Guarded, like every
    // handler connected here.
    const auto bind = [this](QPushButton *button, void (TfrmVarnelConfig::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(btnSave, &TfrmVarnelConfig::btnSaveClick);
    bind(btnCancel, &TfrmVarnelConfig::btnCancelClick);
    bind(btnCheckService, &TfrmVarnelConfig::btnCheckServiceClick);
    bind(btnRunImmediate, &TfrmVarnelConfig::btnRunImmediateClick);
    bind(btnPushLast, &TfrmVarnelConfig::btnPushLastClick);
    bind(btnReconnect, &TfrmVarnelConfig::btnReconnectClick);
    bind(btnTestHolvardServices, &TfrmVarnelConfig::btnTestHolvardServicesClick);
    // Only rbIntervals is connected. toggled fires both when it becomes checked and when Times
    // takes over, and rgSchedulingClick reads the current state, so one connection covers both
    // directions.
    connect(rbIntervals, &QRadioButton::toggled, this,
            [this] { Guarded([this] { rgSchedulingClick(); }); });
    // Escape closes the window the same way as the Close button.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { Guarded([this] { btnCancelClick(); }); });
    // All 44 time fields report their events to eventFilter, which validates each field as it
    // loses focus.
    for (QLineEdit *edit : TimeEdits())
        edit->installEventFilter(this);
    // A missing file stamps -1 and -1, so a history that stays missing is not re-read on every
    // tick.
    connect(tmLastRun, &QTimer::timeout, this, [this] {
        Guarded([this] {
            std::int64_t size = -1, time = -1;
            HistoryStamp(size, time);
            if (size != FHistorySize || time != FHistoryTime)
                ShowLastRun();
        });
    });
}

// 44 fields are 7 days times 6 fields, plus the two sleep fields. i ends at exactly 44, so any
// change to those counts must change the array size too.
std::array<QLineEdit *, 44> TfrmVarnelConfig::TimeEdits() const {
    std::array<QLineEdit *, 44> edits{};
    std::size_t i = 0;
    for (const auto &day : edtScheduleTimes)
        for (QLineEdit *edit : day)
            edits[i++] = edit;
    edits[i++] = edtSleepBegin;
    edits[i++] = edtSleepEnd;
    return edits;
}

// The event is always passed on to the base class and never consumed, so the focus still moves
// even when the text is rejected.
bool TfrmVarnelConfig::eventFilter(QObject *AWatched, QEvent *AEvent) {
    if (AEvent->type() == QEvent::FocusOut) {
        // Focus that moves within the window; not the window losing the
        // focus to a message box, a menu or another program.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(AEvent)->reason();
        // Skipping these reasons also means that the message box raised by ValidateTimeControl
        // does not set off a second check. qobject_cast gives null for any watched object that is
        // not a line edit.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            if (auto *edit = qobject_cast<QLineEdit *>(AWatched))
                Guarded([this, edit] { ValidateTimeControl(edit); });
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

// --- Start-up

void TfrmVarnelConfig::FormCreate() {
    // The step texts below name the stage in the logged exception, for example "FormCreate while
    // loading configuration".
    LogEnter(1, "FormCreate");
    ConnectorSettings.RunImmediate = false;
    std::string step;
    try {
        step = "Checking Chilkat installation";
        // The result is ignored. A failed self-test is logged inside and start-up goes on.
        EnsureCryptoComponent();
        step = "loading configuration";
        bool changed = false;
        LoadConfig(changed);
        // An existing file that could not be read must not be replaced by
        // the defaults the window shows instead.
        FConfigLoadError = LastConfigLoadError();
        step = "populating schedule controls";
        ConfigToControls();
        step = "populating logging and DB controls";
        ConfigToLoggingControls();
        if (spnScanInterval->value() < 1)
            spnScanInterval->setValue(DefaultIntervalMinutes);
        step = "showing the last run";
        ShowLastRun();
    } catch (const std::exception &e) {
        // Exceptions are only logged. The window still opens, with whatever the controls held when
        // the failure happened.
        LogException(e, "FormCreate while " + step);
    }
    // Queued, so the message appears once the event loop runs rather than inside the constructor.
    // It is queued before the store loading below, so it comes first.
    if (!FConfigLoadError.empty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                Guarded([this] { ShowMessage(ConfigUnreadableText + FConfigLoadError); });
            },
            Qt::QueuedConnection);
    // The stores are loaded once the window is on the screen.
    QMetaObject::invokeMethod(
        this, [this] { Guarded([this] { WMConfigInit(); }); }, Qt::QueuedConnection);
    LogExit(1, "FormCreate");
}

void TfrmVarnelConfig::ConfigToControls() {
    const TConnectorSettings &s = ConnectorSettings;
    // The setting is in milliseconds. Integer division truncates: 900000 gives 15 minutes, 90000
    // gives 1, and 30000 gives 0, which falls back to DefaultIntervalMinutes.
    int minutes = s.ScanInterval / 60000;
    if (minutes < 1)
        minutes = DefaultIntervalMinutes;
    spnScanInterval->setValue(minutes);
    // Runs after ConnectHandlers. A stored 0 checks rbIntervals, its toggled signal runs
    // rgSchedulingClick, and the Intervals controls appear.
    SetSchedulingIndex(s.ScanScheduling);
    TimeToEdit(edtSleepBegin, s.SleepBegin);
    TimeToEdit(edtSleepEnd, s.SleepEnd);
    cbIncludeItemDescription->setChecked(s.IncludeItemDescription);
    // Trimmed so that stray blanks in the file do not show. ControlsToConfig trims again on save.
    edtMerchantID->setText(Q(Trim(s.MerchantID)));
    for (int day = 0; day < 7; ++day)
        for (int field = 0; field < 6; ++field)
            TimeToEdit(edtScheduleTimes[day][field], s.ScheduleTimes[day][field]);
}

void TfrmVarnelConfig::ConfigToLoggingControls() {
    const TConnectorSettings &s = ConnectorSettings;
    // The level comes from the running logger, not from ConnectorSettings, and ControlsToConfig
    // applies it with ApplyLogLevel.
    spnLoggingLevel->setValue(CurrentLogLevel());
    edtDBHostname->setText(Q(s.DBHostName));
    edtDBConnectDelay->setText(QString::number(s.DBConnectDelay));
    cbDebug->setChecked(s.DebugMode);
    edtFTPServer->setText(Q(s.FTPHost));
    edtFTPUsername->setText(Q(s.FTPUserName));
    edtFTPPassword->setText(Q(s.FTPPassword));
    cbRestartOnMissingData->setChecked(s.RestartOnMissingData);
    cbNotifyOnStartup->setChecked(s.NotifyOnStartup);
}

// Known-answer test: the text must encrypt to the exact stored cipher and decrypt back. Any
// failure is logged and returns false rather than propagating.
bool TfrmVarnelConfig::EnsureCryptoComponent() {
    try {
        TCrypt crypt(CryptoTestKey);
        const std::string cipher = crypt.EncStr(CryptoTestText);
        // The mismatching cipher goes into the logged message, so a differing result can be seen
        // in the log.
        if (cipher != CryptoTestCipher)
            throw ECryptError("Crypto self-test: unexpected cipher text " + cipher);
        // Trim removes the blank padding that EncStr added before the comparison.
        if (Trim(crypt.DecStr(cipher)) != CryptoTestText)
            throw ECryptError("Crypto self-test: the cipher text does not decrypt");
        LogMessage(5, "Crypto self-test passed", LogTagInfo, "EnsureCryptoComponent");
        return true;
    } catch (const std::exception &e) {
        LogException(e, "EnsureCryptoComponent");
        return false;
    }
}

void TfrmVarnelConfig::WMConfigInit() {
    LogMessage(9, "BEGIN", LogTagEnter, "WMConfigInit");
    // Its destructor runs on every exit from WMConfigInit, including the rethrow below. So
    // FConfigInitFinished is set and ConfigInitDone is emitted even when loading fails.
    struct TFinished {
        TfrmVarnelConfig *Form;
        ~TFinished() {
            Form->FConfigInitFinished = true;
            emit Form->ConfigInitDone();
        }
    } finished{this};
    try {
        {
            // The Settings page is shown first, so the store grid is the page on screen while it
            // loads.
            pcMain->setCurrentWidget(pgSettings);
            // The box is scoped to this inner block, so its lifetime ends before
            // ShowRunImmediateState runs.
            TInformationBox box(this, "Loading stores, please wait...");
            bool haveSession = false;
            // A session failure is reported to the user and not rethrown. The store grid is then
            // not loaded.
            try {
                GetSession();
                haveSession = true;
            } catch (const std::exception &e) {
                LogException(e, "WMConfigInit");
                ShowMessage("Unable to connect to Oracle database -- please contact tech support");
            }
            if (haveSession) {
                // Releases the session when the block ends, whether LoadStoreGrid returns or
                // throws.
                struct TRelease {
                    ~TRelease() { ReleaseSession(); }
                } release;
                LoadStoreGrid();
            }
        }
        ShowRunImmediateState();
    } catch (const std::exception &e) {
        LogException(e, "WMConfigInit");
        // Rethrown after logging, to the Guarded caller of the queued call. TFinished has already
        // run during unwinding.
        throw;
    }
    // END is logged only on a normal return.
    LogMessage(9, "END", LogTagExit, "WMConfigInit");
}

// --- Last run

std::string TfrmVarnelConfig::LastRunText() {
    std::string problems;
    // ReadRunHistory reports its read problems through the string, possibly as several lines.
    const std::vector<TRunRecord> history = ReadRunHistory(&problems);
    if (history.empty()) {
        if (problems.empty())
            return NoRunRecordedText;
        // Only the first line of the problems is shown. When there is no '\n', find gives npos and
        // substr keeps the whole text.
        return "The run history could not be read: " + problems.substr(0, problems.find('\n'));
    }
    // The newest run that ran (not a Push Last, a retry or a skipped run),
    // delivered when it or a later retry of its batch delivered it: what
    // -status and the metrics call the last run.
    const TLastRun lastRun = LastRunOf(history);
    // A history may hold no qualifying run, for example only Push Last runs. That case reads the
    // same as an empty history.
    if (!lastRun.Run)
        return NoRunRecordedText;
    const TRunRecord &last = *lastRun.Run;
    // Yields text such as "Last run: <start>, delivered" or "Last run: <start>, not delivered:
    // <reason>".
    std::string text = "Last run: " + FormatDateTime("yyyy-mm-dd hh:nn:ss", last.Start) + ", ";
    if (lastRun.DeliveredBy)
        return text + "delivered";
    std::string reason = last.Reason.empty() ? std::string("no reason recorded") : last.Reason;
    // Control characters such as newlines and tabs become spaces, so the reason stays on one line
    // in the label. The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, unchanged.
    for (char &c : reason)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text + "not delivered: " + reason;
}

// The error_code overloads do not throw. A missing or unreadable file gives -1 for each value.
void TfrmVarnelConfig::HistoryStamp(std::int64_t &ASize, std::int64_t &ATime) {
    std::error_code error;
    const std::filesystem::path path = RunHistoryPath();
    const auto size = std::filesystem::file_size(path, error);
    ASize = error ? -1 : static_cast<std::int64_t>(size);
    const auto time = std::filesystem::last_write_time(path, error);
    // The tick count is compared only for equality with the previous stamp, so its clock epoch
    // does not matter.
    ATime = error ? -1 : static_cast<std::int64_t>(time.time_since_epoch().count());
}

void TfrmVarnelConfig::ShowLastRun() {
    // Stamped before the read: a run that ends during it is read next time.
    HistoryStamp(FHistorySize, FHistoryTime);
    lblLastRun->setText(Q(LastRunText()));
}

// --- Scheduling

int TfrmVarnelConfig::SchedulingIndex() const {
    // 0 is Intervals and 1 is Times, the same numbering that ScanScheduling stores.
    return rbIntervals->isChecked() ? 0 : 1;
}

// A stored mode other than 0 shows as Times, the mode the service falls
// back on.
void TfrmVarnelConfig::SetSchedulingIndex(int AIndex) {
    (AIndex == 0 ? rbIntervals : rbTimes)->setChecked(true);
}

// Shows the widgets of the checked mode and hides those of the other. It reads the radio state, so
// repeated calls do no harm.
void TfrmVarnelConfig::rgSchedulingClick() {
    const bool intervals = SchedulingIndex() == 0;
    for (QWidget *w :
         std::initializer_list<QWidget *>{lblScanInterval, spnScanInterval, lblSleepRange1,
                                          lblSleepRange2, edtSleepBegin, edtSleepEnd})
        w->setVisible(intervals);
    pnlScheduleTimes->setVisible(!intervals);
}

// --- Time fields

bool TfrmVarnelConfig::ValidateTimeControl(QLineEdit *AEdit) {
    // NormaliseTimeEntry returns whether the text is accepted, together with the text to use. On
    // acceptance the field shows the normalised form.
    const TTimeEntry entry = NormaliseTimeEntry(S(AEdit->text()));
    if (entry.Accepted) {
        AEdit->setText(Q(entry.Text));
        return true;
    }
    ShowMessage("Invalid date time entered: \"" + entry.Text + "\"");
    // Focus returns to the rejected field. Its text stays as typed, and if it is left that way it
    // saves as no time.
    AEdit->setFocus(Qt::OtherFocusReason);
    return false;
}

void TfrmVarnelConfig::TimeToEdit(QLineEdit *AEdit, TDateTime AValue) {
    // A value at or below -0.05 shows as an empty field. Any other value shows as time-of-day
    // text.
    AEdit->setText(AValue <= -0.05 ? QString() : Q(TimeOfDayText(AValue)));
}

// A blank field and text that does not parse both give NoTime. So a rejected field saves the same
// as an empty one.
TDateTime TfrmVarnelConfig::TimeFromEdit(const QLineEdit *AEdit) {
    const std::string text = S(AEdit->text());
    if (Trim(text).empty())
        return NoTime;
    return ParseTimeOfDay(text).value_or(NoTime);
}

// --- Save and Close

bool TfrmVarnelConfig::CheckSettingsControls() {
    // While the file could not be read at start-up, every save is refused, so the defaults on
    // screen never overwrite it.
    if (!FConfigLoadError.empty()) {
        ShowMessage(ConfigNotOverwrittenText + FConfigLoadError);
        return false;
    }
    // The rules that the service's "-set" applies as well
    // (uVarnelSettingsRules), on the texts about to be saved. The time
    // fields are checked as they are left (ValidateTimeControl, the same
    // rule); one left rejected is saved as no time.
    const std::pair<std::string, QWidget *> fields[] = {
        {"scaninterval", spnScanInterval}, {"merchantid", edtMerchantID},
        {"dbhostname", edtDBHostname},     {"ftphost", edtFTPServer},
        {"ftpusername", edtFTPUsername},   {"ftppassword", edtFTPPassword}};
    // The loop stops at the first problem, so a save shows at most one message and focuses one
    // field.
    for (const auto &[key, widget] : fields) {
        // The interval is the schedule in force in Intervals mode only.
        if (widget == spnScanInterval && SchedulingIndex() != 0)
            continue;
        // The interval is checked in milliseconds, the unit it is stored in: 15 minutes is checked
        // as "900000". The product is taken in long long.
        const std::string text =
            widget == spnScanInterval
                ? std::to_string(static_cast<long long>(spnScanInterval->value()) * 60000)
                : S(static_cast<QLineEdit *>(widget)->text());
        // An empty result means the text passed.
        if (const auto problem = SettingProblem(key, text)) {
            // The interval's reason is a whole sentence of its own; the
            // others name their setting.
            const bool own = widget == spnScanInterval;
            // The field's page first, so that the message and the focus
            // point at something on the screen.
            pcMain->setCurrentWidget(pgSettings->isAncestorOf(widget) ? pgSettings
                                                                       : pgAdvanced);
            // Other fields read, for example, "The configuration was not saved. FTP server: "
            // followed by the reason.
            ShowMessage(own ? *problem
                            : "The configuration was not saved. " + FieldTitle(key) + ": " +
                                  *problem);
            widget->setFocus(Qt::OtherFocusReason);
            return false;
        }
    }
    return true;
}

bool TfrmVarnelConfig::ControlsToConfig() {
    // The check is repeated here, so a refused check also stops this path when it is called from
    // elsewhere than btnSaveClick.
    if (!CheckSettingsControls())
        return false;
    TConnectorSettings &s = ConnectorSettings;
    s.ScanScheduling = SchedulingIndex();
    // Stored even in Times mode, where CheckSettingsControls has not checked it.
    s.ScanInterval = spnScanInterval->value() * 60000;
    s.IncludeItemDescription = cbIncludeItemDescription->isChecked();
    s.SleepBegin = TimeFromEdit(edtSleepBegin);
    s.SleepEnd = TimeFromEdit(edtSleepEnd);
    s.MerchantID = Trim(S(edtMerchantID->text()));
    for (int day = 0; day < 7; ++day)
        for (int field = 0; field < 6; ++field)
            s.ScheduleTimes[day][field] = TimeFromEdit(edtScheduleTimes[day][field]);
    // The logging level takes effect at once, before SaveConfig writes the settings.
    ApplyLogLevel(spnLoggingLevel->value());
    s.DBHostName = Trim(S(edtDBHostname->text()));
    // Falls back to DefaultDBConnectDelay when TryStrToInt gives no value, for example for an
    // empty field.
    s.DBConnectDelay =
        TryStrToInt(Trim(S(edtDBConnectDelay->text()))).value_or(DefaultDBConnectDelay);
    s.DebugMode = cbDebug->isChecked();
    s.FTPHost = Trim(S(edtFTPServer->text()));
    s.FTPUserName = Trim(S(edtFTPUsername->text()));
    // Trimmed like the other texts, so leading and trailing blanks in the password are not saved.
    s.FTPPassword = Trim(S(edtFTPPassword->text()));
    s.RestartOnMissingData = cbRestartOnMissingData->isChecked();
    s.NotifyOnStartup = cbNotifyOnStartup->isChecked();
    // Every field above is copied into ConnectorSettings first, so SaveConfig writes one
    // consistent set.
    SaveConfig();
    return true;
}

void TfrmVarnelConfig::btnSaveClick() {
    // Checked before the grid is read back, so that a refused save changes
    // nothing in memory either.
    if (!CheckSettingsControls())
        return;
    // A disabled grid means the stores were not loaded: the stored choice
    // stays as it is.
    if (StoreGridEnabled())
        StoreGridToConfig();
    // ControlsToConfig checks again and then saves. The confirmation appears only when it returns
    // true.
    if (ControlsToConfig())
        ShowMessage("Configuration saved");
}

void TfrmVarnelConfig::btnCancelClick() {
    // The Escape shortcut also ends up here.
    close();
}
