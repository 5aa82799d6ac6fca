// The service dialog against the platform tests' service program, installed
// as the connector's service into a temporary registry.
#include "fVarnelCheckService.h"

#include "ConfiguratorTestSupport.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"
#include "uHVWinServicesUtils.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <csignal>

namespace {

const std::string Name = VarnelServiceName;

class CheckServiceTest : public ConfiguratorTest {
protected:
    void TearDown() override {
        // Leave no service process behind, whatever the test did.
        if (const auto status = ReadServiceStatus(Name);
            status && status->CurrentState != SERVICE_STOPPED && status->Pid > 0)
            ::kill(static_cast<pid_t>(status->Pid), SIGKILL);
        ConfiguratorTest::TearDown();
    }

    // Installs the test service behaving as AMode (see TestService.cpp).
    void Install(const std::string &AMode) {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VarnelTest", true));
        registry.WriteString("Mode", AMode);
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            TEST_SERVICE_PATH,
            {"-INSTALL", "-SILENT", QString::fromStdString("-registryroot=" + RegistryRoot())});
        ASSERT_TRUE(process.waitForFinished(60000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
    }

    static std::string Status(const TfrmCheckService &ADialog) {
        return ADialog.lblStatus->text().toStdString();
    }
    bool WaitForStatus(const TfrmCheckService &ADialog, const std::string &AWord) {
        return WaitUntil([&] { return Status(ADialog) == Name + ": " + AWord; });
    }
};

TEST_F(CheckServiceTest, StartsAStoppedServiceAndStopsItAgain) {
    Install("normal");
    TfrmCheckService dialog;
    dialog.FServiceName = Name;
    EXPECT_EQ(Status(dialog), "Requesting service status from Windows...");
    EXPECT_TRUE(dialog.btnAction->isHidden());
    dialog.show();

    ASSERT_TRUE(WaitForStatus(dialog, "Stopped")) << Status(dialog);
    EXPECT_TRUE(dialog.btnAction->isVisible());
    EXPECT_EQ(dialog.btnAction->text().toStdString(), "Start");
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionStart);

    dialog.btnAction->click();
    ASSERT_TRUE(WaitForStatus(dialog, "Running")) << Status(dialog);
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_RUNNING);
    EXPECT_TRUE(dialog.btnAction->isVisible());
    EXPECT_EQ(dialog.btnAction->text().toStdString(), "Stop");
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionStop);

    dialog.btnAction->click();
    ASSERT_TRUE(WaitForStatus(dialog, "Stopped")) << Status(dialog);
    EXPECT_EQ(QueryWinServiceState("", Name), SERVICE_STOPPED);
    EXPECT_EQ(dialog.btnAction->text().toStdString(), "Start");
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionStart);
}

TEST_F(CheckServiceTest, AServiceThatIsNotInstalledReadsUnknownWithoutAnAction) {
    TfrmCheckService dialog;
    dialog.FServiceName = Name;
    dialog.show();
    ASSERT_TRUE(WaitForStatus(dialog, "UNKNOWN")) << Status(dialog);
    EXPECT_TRUE(dialog.btnAction->isHidden());
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionNone);
    // A click does nothing.
    dialog.btnActionClick();
    EXPECT_EQ(Status(dialog), Name + ": UNKNOWN");
}

TEST_F(CheckServiceTest, APendingStateIsReadAgainUntilItEnds) {
    Install("stuckstart");
    // Started with a short time-out, the service stays start pending.
    StartWinService("", Name, 1);
    ASSERT_EQ(QueryWinServiceState("", Name), SERVICE_START_PENDING);

    TfrmCheckService dialog;
    dialog.FServiceName = Name;
    dialog.show();
    ASSERT_TRUE(WaitForStatus(dialog, "Start pending")) << Status(dialog);
    EXPECT_TRUE(dialog.btnAction->isHidden());
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionNone);

    // The service process dies; the dialog notices by itself.
    const auto status = ReadServiceStatus(Name);
    ASSERT_TRUE(status && status->Pid > 0);
    ::kill(static_cast<pid_t>(status->Pid), SIGKILL);
    ASSERT_TRUE(WaitForStatus(dialog, "Stopped")) << Status(dialog);
    EXPECT_TRUE(dialog.btnAction->isVisible());
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionStart);
}

TEST_F(CheckServiceTest, AFailedReadAfterRunningLeavesAButtonThatDoesNothing) {
    TfrmCheckService dialog;
    dialog.FServiceName = Name;
    dialog.ShowStatus(SERVICE_RUNNING);
    dialog.ShowStatus(-1);
    EXPECT_EQ(Status(dialog), Name + ": UNKNOWN");
    EXPECT_FALSE(dialog.btnAction->isHidden());
    EXPECT_EQ(dialog.btnAction->text().toStdString(), "Stop");
    EXPECT_EQ(dialog.ActionTag(), TfrmCheckService::ActionNone);
    dialog.ShowStatus(SERVICE_PAUSED);
    EXPECT_EQ(Status(dialog), Name + ": Paused");
    EXPECT_TRUE(dialog.btnAction->isHidden());
}

} // namespace
