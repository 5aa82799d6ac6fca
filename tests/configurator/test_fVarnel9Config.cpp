// The main window's settings: time entry, the transfer between the
// configuration file and the controls, the scheduling switch, Save, Close
// and the start-up checks.
#include "ConfiguratorTestSupport.h"

#include "uHVControlGrid.h"
#include "uVarnelRunHistory.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

namespace {

TDateTime At(int hour, int minute) {
    return (hour * 60 + minute) * OneMinute;
}

struct TTimeCase {
    const char *Typed;
    bool Accepted;
    // Accepted: the field's text afterwards. Rejected: the text between the
    // quotes of the message (the field keeps what was typed).
    const char *Expected;
};

const TTimeCase TimeCases[] = {
    {"9:30", true, "09:30 AM"},
    {"9:30pm", true, "09:30 PM"},
    {"00:15", true, "12:15 AM"},
    {"12:30", true, "12:30 AM"},
    {"13:05", true, "01:05 PM"},
    {"23:59", true, "11:59 PM"},
    {"14:00 PM", true, "02:00 PM"},
    {"14:00 AM", true, "02:00 AM"},
    {"24:00", true, "12:00 PM"},
    {"  9:30   pm ", true, "09:30 PM"},
    {"07:05 am", true, "07:05 AM"},
    {"12:00 PM", true, "12:00 PM"},
    {"   ", true, ""},
    {"", true, ""},
    {"25:00", false, "13:00 PM"},
    {"930", false, "930"},
    {"7:5", false, "07:5"},
    {"01:00 P", false, "01:00 P"},
    {"1:00 XM", false, "01:00 XM"},
    {"09:75", false, "09:75 AM"},
    {"13:00 PMX", false, "13:00 PMX"},
    {"13:00PMX", false, "01:00 PMX"},
    {"2a:00", false, "2A:00"},
    {"noon", false, "NOON"},
};

class SettingsTest : public ConfiguratorTest {};

TEST_F(SettingsTest, ValidateTimeControlNormalisesOrRejects) {
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    for (QLineEdit *edit : {form.edtScheduleTimes[2][3], form.edtSleepBegin}) {
        for (const TTimeCase &c : TimeCases) {
            SCOPED_TRACE(std::string("typed \"") + c.Typed + "\" in " +
                         edit->objectName().toStdString());
            edit->setText(c.Typed);
            EXPECT_EQ(form.ValidateTimeControl(edit), c.Accepted);
            if (c.Accepted) {
                EXPECT_EQ(edit->text().toStdString(), c.Expected);
                EXPECT_TRUE(TakeMessages().empty());
            } else {
                EXPECT_EQ(edit->text().toStdString(), c.Typed);
                EXPECT_EQ(TakeMessages(),
                          std::vector<std::string>{std::string("Invalid date time entered: \"") +
                                                   c.Expected + "\""});
            }
        }
    }
}

TEST_F(SettingsTest, LeavingATimeFieldValidatesIt) {
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(WaitUntil([&] { return form.isActiveWindow(); }));
    QLineEdit *first = form.edtScheduleTimes[1][0];
    QLineEdit *second = form.edtScheduleTimes[1][1];
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return first->hasFocus(); }));
    first->setText("13:05");
    second->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(first->text().toStdString(), "01:05 PM");

    // A rejected text sends the focus back to its field.
    second->setText("930");
    form.edtScheduleTimes[1][2]->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Invalid date time entered: \"930\""});
    EXPECT_TRUE(WaitUntil([&] { return second->hasFocus(); }));
    EXPECT_EQ(second->text().toStdString(), "930");
}

TEST_F(SettingsTest, NoConfigurationFileShowsTheDefaultsAndSavesThem) {
    TfrmVarnelConfig &form = OpenForm();
    // No database either (empty registry): the grid stays disabled.
    EXPECT_EQ(TakeMessages(),
              std::vector<std::string>{
                  "Unable to connect to Oracle database -- please contact tech support"});
    EXPECT_FALSE(form.StoreGridEnabled());
    EXPECT_TRUE(form.rbTimes->isChecked());
    EXPECT_TRUE(form.pnlScheduleTimes->isVisible());
    EXPECT_FALSE(form.spnScanInterval->isVisible());
    for (const auto &day : form.edtScheduleTimes)
        for (QLineEdit *edit : day)
            EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();
    EXPECT_EQ(form.spnScanInterval->value(), 10);
    EXPECT_EQ(form.edtFTPServer->text().toStdString(), DefaultFTPHost);
    EXPECT_EQ(form.edtFTPUsername->text().toStdString(), DefaultFTPUserName);
    EXPECT_EQ(form.edtFTPPassword->text().toStdString(), DefaultFTPPassword);
    EXPECT_EQ(form.edtDBConnectDelay->text().toStdString(), "120");
    EXPECT_EQ(form.spnLoggingLevel->value(), 1);
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
    const auto values = ConfigValues();
    EXPECT_EQ(values.at("scanscheduling"), "1");
    EXPECT_EQ(values.at("scaninterval"), "600000");
    EXPECT_EQ(values.at("dbconnectdelay"), "120");
    EXPECT_EQ(values.at("ftphost"), DefaultFTPHost);
    EXPECT_EQ(values.at("runimmediate"), "0");
    EXPECT_EQ(values.count("Included"), 0u);
    EXPECT_EQ(values.count("merchantid"), 0u);
    EXPECT_EQ(values.count("sundaytime1"), 0u);
}

TEST_F(SettingsTest, StoredSettingsFillTheControlsAndSurviveASave) {
    TConnectorSettings stored;
    stored.MerchantID = "M-42";
    stored.ScanScheduling = ScanSchedulingIntervals;
    stored.ScanInterval = 0;
    stored.SleepBegin = At(22, 30);
    stored.SleepEnd = At(5, 15);
    stored.ScheduleTimes[0][0] = At(8, 0);
    stored.ScheduleTimes[3][2] = At(12, 0);
    stored.ScheduleTimes[6][5] = At(23, 45);
    stored.IncludeItemDescription = true;
    stored.IncludedLocations = {"1.1=Y", "1.2=N"};
    stored.DBHostName = "dbhost";
    stored.DBConnectDelay = 45;
    stored.DebugMode = true;
    stored.FTPHost = "ftp.example.test";
    stored.FTPUserName = "someone";
    stored.FTPPassword = "secret";
    stored.RestartOnMissingData = true;
    stored.NotifyOnStartup = true;
    stored.LastQuery = EncodeDateTime(2024, 3, 5, 14, 7, 9);
    WriteConfig(stored, 5);
    const std::string lastQuery = ConfigValues().at("lastquery");

    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(form.edtMerchantID->text().toStdString(), "M-42");
    EXPECT_TRUE(form.rbIntervals->isChecked());
    EXPECT_TRUE(form.spnScanInterval->isVisible());
    EXPECT_TRUE(form.edtSleepBegin->isVisible());
    EXPECT_FALSE(form.pnlScheduleTimes->isVisible());
    EXPECT_EQ(form.spnScanInterval->value(), 10); // 0 ms shows as 10 minutes
    EXPECT_EQ(form.edtSleepBegin->text().toStdString(), "10:30 PM");
    EXPECT_EQ(form.edtSleepEnd->text().toStdString(), "05:15 AM");
    EXPECT_EQ(form.edtScheduleTimes[0][0]->text().toStdString(), "08:00 AM");
    EXPECT_EQ(form.edtScheduleTimes[3][2]->text().toStdString(), "12:00 PM");
    EXPECT_EQ(form.edtScheduleTimes[6][5]->text().toStdString(), "11:45 PM");
    EXPECT_TRUE(form.edtScheduleTimes[0][1]->text().isEmpty());
    EXPECT_TRUE(form.cbIncludeItemDescription->isChecked());
    EXPECT_EQ(form.spnLoggingLevel->value(), 5);
    EXPECT_EQ(form.edtDBHostname->text().toStdString(), "dbhost");
    EXPECT_EQ(form.edtDBConnectDelay->text().toStdString(), "45");
    EXPECT_TRUE(form.cbDebug->isChecked());
    EXPECT_EQ(form.edtFTPServer->text().toStdString(), "ftp.example.test");
    EXPECT_EQ(form.edtFTPUsername->text().toStdString(), "someone");
    EXPECT_EQ(form.edtFTPPassword->text().toStdString(), "secret");
    EXPECT_EQ(form.edtFTPPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.edtFTPPassword->displayText().toStdString(), "******");
    EXPECT_TRUE(form.cbRestartOnMissingData->isChecked());
    EXPECT_TRUE(form.cbNotifyOnStartup->isChecked());

    // Edits: some cleared, some changed, blanks around texts.
    form.edtMerchantID->setText("  M-43  ");
    form.edtScheduleTimes[0][0]->clear();
    form.edtScheduleTimes[2][4]->setText("07:05 PM");
    form.edtDBConnectDelay->clear();
    form.edtDBHostname->setText(" otherhost ");
    form.edtFTPPassword->setText(" pw2 ");
    form.cbDebug->setChecked(false);
    form.cbNotifyOnStartup->setChecked(false);
    form.spnLoggingLevel->setValue(7);
    TakeMessages();
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});

    const auto values = ConfigValues();
    EXPECT_EQ(values.at("merchantid"), "M-43");
    EXPECT_EQ(values.at("scanscheduling"), "0");
    EXPECT_EQ(values.at("scaninterval"), "600000");
    EXPECT_EQ(values.at("sleepbegin"), "10:30 PM");
    EXPECT_EQ(values.at("sleepend"), "05:15 AM");
    EXPECT_EQ(values.count("sundaytime1"), 0u);
    EXPECT_EQ(values.at("tuesdaytime5"), "07:05 PM");
    EXPECT_EQ(values.at("wednesdaytime3"), "12:00 PM");
    EXPECT_EQ(values.at("saturdaytime6"), "11:45 PM");
    EXPECT_EQ(values.at("includeitemdescription"), "1");
    EXPECT_EQ(values.at("loglevel"), "7");
    EXPECT_EQ(CurrentLogLevel(), 7);
    EXPECT_EQ(values.at("dbhostname"), "otherhost");
    EXPECT_EQ(values.at("dbconnectdelay"), "120"); // emptied
    EXPECT_EQ(values.at("debug"), "0");
    EXPECT_EQ(values.at("ftppassword"), "pw2");
    EXPECT_EQ(values.at("restartonmissingdata"), "True");
    EXPECT_EQ(values.at("notifyonstartup"), "False");
    // Not shown by the window: written back as loaded. The grid was never
    // filled (no database), so the stored choice stays.
    EXPECT_EQ(values.at("lastquery"), lastQuery);
    EXPECT_EQ(values.at("Included"), "1.1=Y|1.2=N");
}

TEST_F(SettingsTest, SwitchingSchedulingKeepsBothIntervalAndTimes) {
    TfrmVarnelConfig &form = OpenForm();
    form.edtScheduleTimes[4][0]->setText("06:00 AM");
    form.rbIntervals->setChecked(true);
    EXPECT_FALSE(form.pnlScheduleTimes->isVisible());
    for (QWidget *w : std::initializer_list<QWidget *>{form.lblScanInterval, form.spnScanInterval,
                                                       form.lblSleepRange1, form.lblSleepRange2,
                                                       form.edtSleepBegin, form.edtSleepEnd})
        EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
    form.spnScanInterval->setValue(25);
    form.rbTimes->setChecked(true);
    EXPECT_TRUE(form.pnlScheduleTimes->isVisible());
    EXPECT_FALSE(form.spnScanInterval->isVisible());
    EXPECT_FALSE(form.edtSleepEnd->isVisible());
    EXPECT_EQ(form.edtScheduleTimes[4][0]->text().toStdString(), "06:00 AM");

    form.btnSave->click();
    const auto values = ConfigValues();
    EXPECT_EQ(values.at("scanscheduling"), "1");
    EXPECT_EQ(values.at("scaninterval"), "1500000");
    EXPECT_EQ(values.at("thursdaytime1"), "06:00 AM");
}

TEST_F(SettingsTest, AnIntervalBelowOneMinuteIsRefusedWithItsReason) {
    TConnectorSettings stored;
    stored.MerchantID = "KEEP";
    stored.ScanScheduling = ScanSchedulingIntervals;
    stored.ScanInterval = 5 * 60000;
    WriteConfig(stored);
    const std::string before = ReadWholeFile(ConfigPath());
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    for (QPushButton *button : {form.btnSave, form.btnRunImmediate}) {
        SCOPED_TRACE(button->objectName().toStdString());
        form.edtMerchantID->setText("CHANGED");
        form.spnScanInterval->setValue(0);
        button->click();
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{ScanIntervalTooShortText});
        EXPECT_EQ(ReadWholeFile(ConfigPath()), before);
        EXPECT_FALSE(ConnectorSettings.RunImmediate);
        EXPECT_EQ(ConnectorSettings.MerchantID, "KEEP");
    }
    // One minute is the shortest accepted.
    form.spnScanInterval->setValue(1);
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
    EXPECT_EQ(ConfigValues().at("scaninterval"), "60000");
    EXPECT_EQ(ConfigValues().at("merchantid"), "CHANGED");
}

TEST_F(SettingsTest, AnUnreadableSettingsFileIsReportedAndNeverOverwritten) {
    TConnectorSettings stored;
    stored.MerchantID = "KEEP";
    stored.FTPPassword = "not the default";
    WriteConfig(stored);
    std::string oversize = ReadWholeFile(ConfigPath());
    // More lines of the same masked form, past the size limit.
    std::string filler = "note=padding\r\n";
    for (char &c : filler)
        c = static_cast<char>(c ^ ConfigFileMask);
    while (oversize.size() <= MaxConfigFileSize)
        oversize += filler;
    struct TCase {
        const char *Name;
        std::function<void()> Make;
        std::function<bool()> Unchanged;
    };
    const TCase cases[] = {
        {"a folder in its place",
         [&] {
             std::filesystem::remove(ConfigPath());
             std::filesystem::create_directory(ConfigPath());
             WriteWholeFile(ConfigPath() + "/inside", "x");
         },
         [&] { return ReadWholeFile(ConfigPath() + "/inside") == "x"; }},
        {"larger than the limit",
         [&] {
             std::filesystem::remove_all(ConfigPath());
             WriteWholeFile(ConfigPath(), oversize);
         },
         [&] { return ReadWholeFile(ConfigPath()) == oversize; }},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Make();
        TfrmVarnelConfig &form = OpenForm();
        auto messages = TakeMessages();
        ASSERT_FALSE(messages.empty());
        // Said first, with the reason naming the file.
        EXPECT_EQ(messages[0].rfind(ConfigUnreadableText, 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find(ConfigFileName), std::string::npos) << messages[0];
        EXPECT_EQ(form.edtMerchantID->text().toStdString(), "");
        for (QPushButton *button : {form.btnSave, form.btnRunImmediate}) {
            SCOPED_TRACE(button->objectName().toStdString());
            form.edtMerchantID->setText("TYPED");
            button->click();
            messages = TakeMessages();
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind(ConfigNotOverwrittenText, 0), 0u) << messages[0];
            EXPECT_TRUE(c.Unchanged());
        }
    }
}

// Save applies the rules the service's -set applies (uVarnelSettingsRules):
// a field whose text would not work is named, and nothing is written.
TEST_F(SettingsTest, AFieldTheSettingsRulesRefuseIsNamedAndNothingSaved) {
    TConnectorSettings stored;
    stored.MerchantID = "KEEP";
    WriteConfig(stored);
    const std::string before = ReadWholeFile(ConfigPath());
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    const std::pair<QLineEdit *, const char *> cases[] = {
        {form.edtFTPServer, "FTP server: "},
        {form.edtDBHostname, "Database host: "},
        {form.edtMerchantID, "Merchant ID: "},
    };
    const char *refused[] = {"gopher://files.example", "db)(HOST=evil", "../.."};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].second);
        const QString was = cases[i].first->text();
        cases[i].first->setText(refused[i]);
        form.btnSave->click();
        const std::vector<std::string> messages = TakeMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(std::string("The configuration was not saved. ") +
                                        cases[i].second,
                                    0),
                  0u)
            << messages[0];
        EXPECT_EQ(ReadWholeFile(ConfigPath()), before);
        cases[i].first->setText(was);
    }
    form.edtFTPServer->setText("sftp://files.example");
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
    EXPECT_EQ(ConfigValues().at("ftphost"), "sftp://files.example");
}

// A refused field may sit on the page that is not on show: the window
// switches to the field's page and gives it the focus.
TEST_F(SettingsTest, ARefusalShowsThePageOfTheFieldAndFocusesIt) {
    TConnectorSettings stored;
    stored.ScanScheduling = ScanSchedulingIntervals;
    WriteConfig(stored);
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    struct TCase {
        QWidget *Field;
        QWidget *Page;
        std::function<void()> Spoil;
        std::function<void()> Mend;
    };
    const TCase cases[] = {
        {form.edtFTPServer, form.pgAdvanced,
         [&] { form.edtFTPServer->setText("gopher://files.example"); },
         [&] { form.edtFTPServer->setText("files.example"); }},
        {form.edtDBHostname, form.pgAdvanced,
         [&] { form.edtDBHostname->setText("db)(HOST=evil"); },
         [&] { form.edtDBHostname->setText("db.example"); }},
        {form.edtMerchantID, form.pgSettings, [&] { form.edtMerchantID->setText("../.."); },
         [&] { form.edtMerchantID->setText("M1"); }},
        {form.spnScanInterval, form.pgSettings, [&] { form.spnScanInterval->setValue(0); },
         [&] { form.spnScanInterval->setValue(5); }},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Field->objectName().toStdString());
        // The other page is on show, and another field has the focus.
        QWidget *other = c.Page == form.pgSettings ? form.pgAdvanced : form.pgSettings;
        form.pcMain->setCurrentWidget(other);
        form.btnSave->setFocus();
        c.Spoil();
        form.btnSave->click();
        EXPECT_EQ(TakeMessages().size(), 1u);
        EXPECT_EQ(form.pcMain->currentWidget(), c.Page);
        EXPECT_EQ(form.focusWidget(), c.Field);
        c.Mend();
    }
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
}

// The one-minute rule guards the interval only while Intervals is the
// schedule: in Times mode the hidden value is saved as it stands.
TEST_F(SettingsTest, InTimesModeAHiddenIntervalUnderAMinuteIsSavedAsItIs) {
    TConnectorSettings stored;
    stored.ScanScheduling = ScanSchedulingIntervals;
    stored.ScanInterval = 5 * 60000;
    WriteConfig(stored);
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    form.spnScanInterval->setValue(0);
    form.rbTimes->setChecked(true);
    ASSERT_FALSE(form.spnScanInterval->isVisible());
    form.edtScheduleTimes[2][0]->setText("07:15 AM");
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
    auto values = ConfigValues();
    EXPECT_EQ(values.at("scanscheduling"), "1");
    EXPECT_EQ(values.at("scaninterval"), "0");
    EXPECT_EQ(values.at("tuesdaytime1"), "07:15 AM");
    // Run Immediately saves through the same rules.
    form.btnRunImmediate->click();
    EXPECT_EQ(ConfigValues().at("runimmediate"), "1");
    // Back in Intervals mode the rule holds again.
    TakeMessages();
    form.rbIntervals->setChecked(true);
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{ScanIntervalTooShortText});
}

TEST_F(SettingsTest, ARejectedTimeIsSavedAsNoTime) {
    TConnectorSettings stored;
    stored.ScheduleTimes[1][0] = At(9, 0);
    WriteConfig(stored);
    TfrmVarnelConfig &form = OpenForm();
    form.edtScheduleTimes[1][0]->setText("25:00");
    EXPECT_FALSE(form.ValidateTimeControl(form.edtScheduleTimes[1][0]));
    form.btnSave->click();
    EXPECT_EQ(ConfigValues().count("mondaytime1"), 0u);
}

TEST_F(SettingsTest, CloseAndEscapeWriteNothing) {
    TConnectorSettings stored;
    stored.MerchantID = "KEEP";
    WriteConfig(stored);
    const std::string before = ReadWholeFile(ConfigPath());

    TfrmVarnelConfig &form = OpenForm();
    form.edtMerchantID->setText("CHANGED");
    form.btnCancel->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(ReadWholeFile(ConfigPath()), before);

    TfrmVarnelConfig &again = OpenForm();
    again.edtMerchantID->setText("CHANGED");
    QApplication::setActiveWindow(&again);
    ASSERT_TRUE(WaitUntil([&] { return again.isActiveWindow(); }));
    QTest::keyClick(&again, Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return !again.isVisible(); }));
    EXPECT_EQ(ReadWholeFile(ConfigPath()), before);
}

TEST_F(SettingsTest, AFailedSaveShowsTheErrorAndKeepsTheWindowOpen) {
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    // A folder where the file should be: the file cannot be replaced.
    std::filesystem::create_directory(ConfigPath());
    form.btnSave->click();
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0], "Configuration saved");
    EXPECT_NE(messages[0].find(ConfigFileName), std::string::npos) << messages[0];
    EXPECT_TRUE(form.isVisible());
}

TEST_F(SettingsTest, TheWindowShowsTheLastRunOfTheHistory) {
    const auto record = [](TDateTime start, bool delivered, const std::string &reason) {
        TRunRecord r;
        r.Start = start;
        r.End = start + 90 * OneSecond;
        r.Delivered = delivered;
        r.Reason = reason;
        r.RemoteName = "M1.csv";
        r.Transport = "ftp";
        return r;
    };
    const TDateTime morning = EncodeDateTime(2026, 12, 11, 6, 0, 5);
    const TDateTime evening = EncodeDateTime(2026, 12, 11, 18, 30, 0);
    // A Push Last is no run; a retry that delivered a run's batch later
    // makes that run delivered, as -status and the metrics say.
    TRunRecord pushLast = record(evening, true, "");
    pushLast.Kind = TRunKind::rkPushLast;
    TRunRecord failedRun = record(morning, false, "FTP login refused");
    failedRun.Archive = "/x/Batch/Archive/Varnel/M1-20261211-060005.csv";
    TRunRecord retry = record(evening, true, "");
    retry.Retry = 2;
    retry.Archive = failedRun.Archive;
    struct TCase {
        std::vector<TRunRecord> History;
        std::string Garbage; // a line appended after the records
        std::string Expected;
    };
    const TCase cases[] = {
        {{}, "", "No run recorded yet"},
        {{record(morning, false, "FTP login refused"), record(evening, true, "")}, "",
         "Last run: 2026-12-11 18:30:00, delivered"},
        {{record(morning, true, ""), record(evening, false, "Connection refused\nby host")},
         "{\"start\":", "Last run: 2026-12-11 18:30:00, not delivered: Connection refused by host"},
        {{record(morning, false, "FTP login refused"), pushLast}, "",
         "Last run: 2026-12-11 06:00:05, not delivered: FTP login refused"},
        {{failedRun, retry}, "", "Last run: 2026-12-11 06:00:05, delivered"},
        {{pushLast}, "", "No run recorded yet"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Expected);
        std::filesystem::remove(RunHistoryPath());
        for (const TRunRecord &r : c.History)
            AppendRunRecord(r);
        if (!c.Garbage.empty())
            WriteWholeFile(RunHistoryPath(), ReadWholeFile(RunHistoryPath()) + c.Garbage);
        TfrmVarnelConfig &form = OpenForm();
        EXPECT_EQ(form.lblLastRun->text().toStdString(), c.Expected);
        EXPECT_TRUE(form.lblLastRun->isVisible());
    }
}

// Runs that end while the window is open reach "Last run:" without a
// restart; so does a history that goes away.
TEST_F(SettingsTest, TheLastRunFollowsTheHistoryWhileTheWindowIsOpen) {
    const auto record = [](TDateTime start, bool delivered) {
        TRunRecord r;
        r.Start = start;
        r.End = start + 30 * OneSecond;
        r.Delivered = delivered;
        r.Reason = delivered ? "" : "FTP login refused";
        r.RemoteName = "M1.csv";
        r.Transport = "ftp";
        return r;
    };
    AppendRunRecord(record(EncodeDateTime(2026, 12, 11, 11, 12, 52), true));
    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(form.lblLastRun->text().toStdString(), "Last run: 2026-12-11 11:12:52, delivered");

    const std::pair<std::function<void()>, std::string> steps[] = {
        {[&] { AppendRunRecord(record(EncodeDateTime(2026, 12, 11, 11, 42, 52), false)); },
         "Last run: 2026-12-11 11:42:52, not delivered: FTP login refused"},
        {[&] { AppendRunRecord(record(EncodeDateTime(2026, 12, 11, 12, 12, 52), true)); },
         "Last run: 2026-12-11 12:12:52, delivered"},
        {[&] { std::filesystem::remove(RunHistoryPath()); }, "No run recorded yet"},
    };
    for (const auto &[change, expected] : steps) {
        SCOPED_TRACE(expected);
        change();
        EXPECT_TRUE(WaitUntil([&] { return form.lblLastRun->text().toStdString() == expected; }))
            << form.lblLastRun->text().toStdString();
    }
}

TEST_F(SettingsTest, TheCryptoSelfTestPasses) {
    TfrmVarnelConfig &form = OpenForm();
    EXPECT_TRUE(form.EnsureCryptoComponent());
}

TEST_F(SettingsTest, TheWindowHasItsFixedSizeTitleAndPages) {
    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(form.size(), QSize(700, 800));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.windowTitle().toStdString(), "Varnel Connector Configuration");
    ASSERT_EQ(form.pcMain->count(), 2);
    EXPECT_EQ(form.pcMain->tabText(0).toStdString(), "Settings");
    EXPECT_EQ(form.pcMain->tabText(1).toStdString(), "Advanced");
    // The 42 weekly fields are named after their day and number.
    EXPECT_EQ(form.findChild<QLineEdit *>("edtSundayTime1"), form.edtScheduleTimes[0][0]);
    EXPECT_EQ(form.findChild<QLineEdit *>("edtSaturdayTime6"), form.edtScheduleTimes[6][5]);
    // The connect delay takes digits only.
    form.edtDBConnectDelay->clear();
    QTest::keyClicks(form.edtDBConnectDelay, "4x5");
    EXPECT_EQ(form.edtDBConnectDelay->text().toStdString(), "45");
}

} // namespace
