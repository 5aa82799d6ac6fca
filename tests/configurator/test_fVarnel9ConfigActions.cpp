// The one-off actions of the main window: Run Immediately, Push Last
// against a local FTP server, the support connection test against a local
// HTTP server.
#include "ConfiguratorTestSupport.h"

#include "FtpServer.h"
#include "LocalHttpServer.h"
#include "uHVControlGrid.h"
#include "uHVRunLock.h"
#include "uVarnelDemoDb.h"
#include "uVarnelIncludePanel.h"
#include "uVarnelRunHistory.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

class ActionsTest : public ConfiguratorTest {
protected:
    // A batch for the merchant where the service writes it.
    void WriteBatch(const std::string &AMerchant, const std::string &ABytes) {
        std::filesystem::create_directories(FDir.File("Batch"));
        WriteWholeFile(FDir.File("Batch/" + AMerchant + ".csv"), ABytes);
    }

    void TypeFTPAccount(TfrmVarnelConfig &AForm, const FtpServer &AServer,
                        const std::string &APassword) {
        AForm.edtFTPServer->setText(QString::fromStdString(" " + AServer.HostPort() + " "));
        AForm.edtFTPUsername->setText(QString::fromStdString(AServer.User()));
        AForm.edtFTPPassword->setText(QString::fromStdString(APassword));
    }

    std::string StatusLine() const { return FForm->lblStatus->text().toStdString(); }
};

// --- Run Immediately

TEST_F(ActionsTest, RunImmediatelySavesTheEditsAndTheFlagButNotTheGrid) {
    TDemoOptions options;
    options.Subsidiaries = 1;
    options.Stores = 2;
    options.Items = 10;
    WriteDemoRoot(FDir.File("demo"), options);
    TConnectorSettings stored;
    stored.IncludedLocations = {"1.1=Y", "1.2=N"};
    WriteConfig(stored);

    TfrmVarnelConfig &form = OpenForm();
    ASSERT_TRUE(form.StoreGridEnabled());
    EXPECT_EQ(form.RunImmediateColor(), QColor(192, 192, 192));
    static_cast<TIncludePanel *>(form.grdIncluded->GetPanel(1))->cbIncluded->setChecked(true);
    form.edtMerchantID->setText("UNSAVED-EDIT");
    form.rbIntervals->setChecked(true);
    TakeMessages();

    form.btnRunImmediate->click();
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(form.RunImmediateColor(), QColor(255, 0, 0));
    EXPECT_EQ(form.btnRunImmediate->height(), form.btnPushLast->height());
    const auto values = ConfigValues();
    EXPECT_EQ(values.at("runimmediate"), "1");
    EXPECT_EQ(values.at("merchantid"), "UNSAVED-EDIT");
    EXPECT_EQ(values.at("scanscheduling"), "0");
    EXPECT_EQ(values.at("Included"), "1.1=Y|1.2=N");

    // The flag stays set for every later save.
    form.btnSave->click();
    EXPECT_EQ(ConfigValues().at("runimmediate"), "1");
    EXPECT_EQ(ConfigValues().at("Included"), "1.1=Y|1.2=Y");
}

TEST_F(ActionsTest, AFlagLoadedFromTheFileShowsRed) {
    TConnectorSettings stored;
    stored.RunImmediate = true;
    WriteConfig(stored);
    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(form.RunImmediateColor(), QColor(255, 0, 0));
}

TEST_F(ActionsTest, ARunImmediatelyThatCannotSaveKeepsTheFlagAndSaysWhy) {
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    std::filesystem::create_directory(ConfigPath());
    form.btnRunImmediate->click();
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(ConfigFileName), std::string::npos) << messages[0];
    EXPECT_TRUE(ConnectorSettings.RunImmediate);
    EXPECT_EQ(form.RunImmediateColor(), QColor(255, 0, 0));
}

// --- Push Last

TEST_F(ActionsTest, PushLastSendsTheMerchantsBatchWithTheTypedAccount) {
    FtpServer server(FtpServer::TOptions{FtpServer::TMode::Normal, true, false});
    TConnectorSettings stored;
    stored.MerchantID = "M123";
    WriteConfig(stored);
    const std::string batch = "001001,012345678905,12,\"BLUE SHIRT\"\r\n"
                              "001002,012345678912,0,\"\"\r\n";
    WriteBatch("M123", batch);
    const std::string before = ReadWholeFile(ConfigPath());

    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    TypeFTPAccount(form, server, server.Password());
    form.btnPushLast->click();

    const std::string result = "Connection was successful, and 1 batch files were transmitted.";
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{result});
    EXPECT_EQ(StatusLine(), result);
    EXPECT_EQ(ReadWholeFile(server.HomeFile("M123.csv")), batch);
    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].Delivered);
    EXPECT_EQ(history[0].Kind, TRunKind::rkPushLast);
    EXPECT_FALSE(history[0].IsRun());
    EXPECT_EQ(history[0].BatchBytes, static_cast<long long>(batch.size()));
    // The typed account is used, not saved.
    EXPECT_EQ(ReadWholeFile(ConfigPath()), before);
    form.btnSave->click();
    EXPECT_EQ(ConfigValues().at("ftphost"), server.HostPort());
    EXPECT_EQ(ConfigValues().at("ftppassword"), server.Password());
}

TEST_F(ActionsTest, PushLastWithoutABatchStillConnectsAndReportsNone) {
    FtpServer server;
    TConnectorSettings stored;
    stored.MerchantID = "M123";
    WriteConfig(stored);
    // The merchant ID typed but not saved is not the one looked for.
    WriteBatch("OTHER", "x\r\n");

    TfrmVarnelConfig &form = OpenForm();
    form.edtMerchantID->setText("OTHER");
    TakeMessages();
    TypeFTPAccount(form, server, server.Password());
    form.btnPushLast->click();

    EXPECT_EQ(
        TakeMessages(),
        std::vector<std::string>{"Connection was successful, and 0 batch files were transmitted."});
    const auto commands = server.Commands();
    const auto has = [&commands](const std::string &prefix) {
        return std::any_of(commands.begin(), commands.end(),
                           [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("USER")) << ::testing::PrintToString(commands);
    EXPECT_FALSE(has("STOR")) << ::testing::PrintToString(commands);
    EXPECT_TRUE(std::filesystem::is_empty(server.Home()));
}

TEST_F(ActionsTest, PushLastNamesTheBatchAsTheScanDoes) {
    FtpServer server;
    WriteBatch("AcmeStore1", "001001,012345678905,12,\"\"\r\n");
    // Files that a merchant ID must not reach: one beside the batch folder,
    // and a failed batch in the archive.
    WriteWholeFile(FDir.File("x.csv"), "outside\r\n");
    std::filesystem::create_directories(FDir.File("Batch/Archive/Varnel"));
    WriteWholeFile(FDir.File("Batch/Archive/Varnel/M1-20261212-100000-failed.csv"), "part\r\n");
    struct TCase {
        const char *Merchant;
        const char *Sent; // the remote file, or empty
    };
    const TCase cases[] = {
        {"Acme Store #1", "AcmeStore1.csv"},
        {"../x", ""},
        {"../Batch/Archive/Varnel/M1-20261212-100000-failed", ""},
        {"/", ""},
    };
    TfrmVarnelConfig &form = OpenForm();
    TypeFTPAccount(form, server, server.Password());
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Merchant);
        form.edtMerchantID->setText(c.Merchant);
        form.btnSave->click();
        TakeMessages();
        form.btnPushLast->click();
        const bool sent = *c.Sent != 0;
        EXPECT_EQ(TakeMessages(),
                  std::vector<std::string>{"Connection was successful, and " +
                                           std::string(sent ? "1" : "0") +
                                           " batch files were transmitted."});
        std::vector<std::string> remote;
        for (const auto &entry : std::filesystem::directory_iterator(server.Home()))
            remote.push_back(entry.path().filename().string());
        EXPECT_EQ(remote, sent ? std::vector<std::string>{c.Sent} : std::vector<std::string>{});
        std::filesystem::remove_all(server.Home());
        std::filesystem::create_directory(server.Home());
    }
}

TEST_F(ActionsTest, PushLastSendsNothingWhileARunHoldsTheBatchFolder) {
    FtpServer server;
    TConnectorSettings stored;
    stored.MerchantID = "M123";
    WriteConfig(stored);
    WriteBatch("M123", "001001,012345678905,12,\"\"\r\n");
    TfrmVarnelConfig &form = OpenForm();
    TypeFTPAccount(form, server, server.Password());
    TakeMessages();
    {
        // A run is writing the batch.
        TRunLock run(FDir.File("Batch"));
        ASSERT_TRUE(run.TryAcquire());
        form.btnPushLast->click();
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{PushLastRunInProgressText});
        EXPECT_EQ(StatusLine(), PushLastRunInProgressText);
        EXPECT_TRUE(server.Commands().empty()) << ::testing::PrintToString(server.Commands());
        EXPECT_TRUE(std::filesystem::is_empty(server.Home()));
    }
    // Once the run is over the batch goes, and Push Last holds the lock
    // while it sends (a run cannot start then), and only then.
    bool heldWhileSending = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            TRunLock run(FDir.File("Batch"));
            heldWhileSending = !run.TryAcquire();
        },
        Qt::QueuedConnection);
    form.btnPushLast->click();
    EXPECT_TRUE(heldWhileSending);
    EXPECT_EQ(
        TakeMessages(),
        std::vector<std::string>{"Connection was successful, and 1 batch files were transmitted."});
    EXPECT_TRUE(std::filesystem::exists(server.HomeFile("M123.csv")));
    TRunLock after(FDir.File("Batch"));
    EXPECT_TRUE(after.TryAcquire());
}

TEST_F(ActionsTest, PushLastReportsARefusedLogin) {
    FtpServer server;
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    TypeFTPAccount(form, server, "wrong password");
    form.btnPushLast->click();
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("FTP test failed with exception EFTPError\n", 0), 0u)
        << messages[0];
    EXPECT_EQ(StatusLine().rfind("EFTPError: ", 0), 0u) << StatusLine();
    EXPECT_EQ(StatusLine().find("wrong password"), std::string::npos);
}

TEST_F(ActionsTest, PushLastReportsAnUploadThatDidNotArrive) {
    FtpServer server(FtpServer::TOptions{FtpServer::TMode::DropData, false, false});
    TConnectorSettings stored;
    stored.MerchantID = "M123";
    WriteConfig(stored);
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "001001,0123456789" + std::to_string(10000 + i) + ",5,\"ITEM\"\r\n";
    WriteBatch("M123", big);

    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    TypeFTPAccount(form, server, server.Password());
    form.btnPushLast->click();
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("FTP test failed with exception EFTPError\n", 0), 0u)
        << messages[0];
    EXPECT_EQ(messages[0].find("1 batch files"), std::string::npos);
    // In the run history, for the service's delivery retries to take over.
    const std::vector<TRunRecord> history = ReadRunHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].Delivered);
    EXPECT_EQ(history[0].Kind, TRunKind::rkPushLast);
    EXPECT_EQ(history[0].RemoteName, "M123.csv");
    EXPECT_TRUE(std::filesystem::equivalent(history[0].Archive, FDir.File("Batch/M123.csv")));
    EXPECT_EQ(history[0].Reason.rfind("the batch was not delivered: ", 0), 0u)
        << history[0].Reason;
}

// --- Support connection test

TEST_F(ActionsTest, TheConnectionTestShowsTheStatusAndTheElapsedTime) {
    SetNowForTesting(EncodeDateTime(2024, 3, 5, 14, 7, 9));
    // The server "takes" 1.25 s on the settable clock.
    LocalHttpServer server([](const THttpRequest &) {
        AdvanceNowForTesting(1250 * OneMillisecond);
        return THttpAnswer{200, "yes", false};
    });
    SetSupportEndpoint("127.0.0.1", std::to_string(server.Port()));
    TfrmVarnelConfig &form = OpenForm();
    TakeMessages();
    form.btnTestHolvardServices->click();
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(form.lblTestHolvardServices->text().toStdString(),
              "HTTP/1.1 200 Test  (01.250 secs)");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/areyouthere");
}

TEST_F(ActionsTest, AFailedConnectionTestShowsTheErrorAndLeavesTheLabelEmpty) {
    RefusingPort refusing;
    LocalHttpServer notFound([](const THttpRequest &) { return THttpAnswer{404, "no", false}; });
    struct TCase {
        int Port;
        std::string Expected; // part of the message
    };
    const std::string refused =
        "Failed to connect to 127.0.0.1 port " + std::to_string(refusing.Port()) + " ";
    for (const TCase &c : {TCase{notFound.Port(), "HTTP/1.1 404"}, TCase{refusing.Port(), refused}}) {
        SCOPED_TRACE(c.Port);
        SetSupportEndpoint("127.0.0.1", std::to_string(c.Port));
        TfrmVarnelConfig &form = OpenForm();
        form.lblTestHolvardServices->setText("earlier result");
        TakeMessages();
        form.btnTestHolvardServices->click();
        const auto messages = TakeMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(c.Expected), std::string::npos) << messages[0];
        EXPECT_TRUE(form.lblTestHolvardServices->text().isEmpty());
        EXPECT_TRUE(form.isVisible());
    }
}

} // namespace
