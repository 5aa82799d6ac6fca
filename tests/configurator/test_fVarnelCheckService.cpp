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
#include <QScreen>

#include <csignal>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// UNKNOWN comes with its reason: a service that is not installed, or an
// account that may not read the state, told which group to join. Any other
// state hides the reason.
TEST_F(CheckServiceTest, UnknownSaysWhy) {
    TfrmCheckService dialog;
    dialog.FServiceName = Name;
    dialog.show();
    ASSERT_TRUE(WaitForStatus(dialog, "UNKNOWN")) << Status(dialog);
    EXPECT_TRUE(dialog.lblReason->isVisible());
    EXPECT_EQ(dialog.lblReason->text().toStdString(),
              "The service " + Name + " is not installed on this computer.");

    Install("normal");
    dialog.btnRefreshClick();
    EXPECT_EQ(Status(dialog), Name + ": Stopped");
    EXPECT_FALSE(dialog.lblReason->isVisible());

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the state is read as another account";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(RegistryRoot().c_str(), 0700), 0);
    // As the account "nobody" for the one read; the saved user id takes the
    // test back to root.
    ASSERT_EQ(::setresuid(nobody->pw_uid, nobody->pw_uid, 0), 0);
    dialog.btnRefreshClick();
    ASSERT_EQ(::setresuid(0, 0, 0), 0);
    EXPECT_EQ(Status(dialog), Name + ": UNKNOWN");
    EXPECT_TRUE(dialog.lblReason->isVisible());
    EXPECT_EQ(dialog.lblReason->text().toStdString(),
              RegistryRoot() +
                  " cannot be read: not a member of the group varnel; ask an administrator to "
                  "add you");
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

// Each state shown after a Running one, for a service that is not
// installed (so that every later read gives UNKNOWN): the status word, the
// button, whether the state is read again by itself, and what a click then
// says while it starts or stops the service.
TEST_F(CheckServiceTest, EveryStateShowsItsWordButtonAndAction) {
    struct TCase {
        int State;
        std::string Word;
        bool Shown;
        std::string Caption; // when shown
        int Tag;
        bool ReadsAgain;
        std::string ClickText; // empty: a click does nothing
    };
    const TCase cases[] = {
        {SERVICE_STOPPED, "Stopped", true, "Start", TfrmCheckService::ActionStart, false,
         "Starting..."},
        {SERVICE_START_PENDING, "Start pending", false, "", TfrmCheckService::ActionNone, true, ""},
        {SERVICE_STOP_PENDING, "Stop pending", false, "", TfrmCheckService::ActionNone, true, ""},
        {SERVICE_RUNNING, "Running", true, "Stop", TfrmCheckService::ActionStop, false,
         "Stopping..."},
        {SERVICE_CONTINUE_PENDING, "Continue pending", false, "", TfrmCheckService::ActionNone,
         true, ""},
        {SERVICE_PAUSE_PENDING, "Pause pending", false, "", TfrmCheckService::ActionNone, true, ""},
        {SERVICE_PAUSED, "Paused", false, "", TfrmCheckService::ActionNone, false, ""},
        {-1, "UNKNOWN", true, "Stop", TfrmCheckService::ActionNone, false, ""},
        {0, "UNKNOWN", true, "Stop", TfrmCheckService::ActionNone, false, ""},
        {8, "UNKNOWN", true, "Stop", TfrmCheckService::ActionNone, false, ""},
    };
    std::vector<std::unique_ptr<TfrmCheckService>> dialogs;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.State);
        auto &dialog = *dialogs.emplace_back(std::make_unique<TfrmCheckService>());
        dialog.FServiceName = Name;
        dialog.ShowStatus(SERVICE_RUNNING);
        dialog.ShowStatus(c.State);
        EXPECT_EQ(Status(dialog), Name + ": " + c.Word);
        EXPECT_EQ(!dialog.btnAction->isHidden(), c.Shown);
        if (c.Shown) {
            EXPECT_EQ(dialog.btnAction->text().toStdString(), c.Caption);
        }
        EXPECT_EQ(dialog.ActionTag(), c.Tag);
    }
    // A pending state is read again after a pause, and only a pending one.
    const auto readAgain = [&](std::size_t i) { return Status(*dialogs[i]) == Name + ": UNKNOWN"; };
    ASSERT_TRUE(WaitUntil([&] {
        for (std::size_t i = 0; i < dialogs.size(); ++i)
            if (cases[i].ReadsAgain && !readAgain(i))
                return false;
        return true;
    }));
    WaitUntil([] { return false; }, 3 * TfrmCheckService::PendingRefreshMs);
    for (std::size_t i = 0; i < dialogs.size(); ++i)
        if (!cases[i].ReadsAgain && cases[i].Word != "UNKNOWN") {
            EXPECT_FALSE(readAgain(i)) << cases[i].Word;
        }

    for (std::size_t i = 0; i < dialogs.size(); ++i) {
        const TCase &c = cases[i];
        SCOPED_TRACE(c.State);
        TfrmCheckService &dialog = *dialogs[i];
        dialog.ShowStatus(c.State);
        const std::string before = Status(dialog);
        // The text on show while the start or stop runs.
        std::string during = before;
        QMetaObject::invokeMethod(
            qApp, [&] { during = Status(dialog); }, Qt::QueuedConnection);
        dialog.btnActionClick();
        if (c.ClickText.empty()) {
            EXPECT_EQ(Status(dialog), before);
        } else {
            EXPECT_EQ(during, c.ClickText);
            // The state is read again once the start or stop has returned.
            EXPECT_TRUE(WaitForStatus(dialog, "UNKNOWN")) << Status(dialog);
        }
    }
}

TEST_F(CheckServiceTest, TheDialogOpensCentredOnTheScreenNotOverItsOwner) {
    QWidget owner;
    owner.setGeometry(10, 10, 200, 150);
    owner.show();
    const QRect screen = owner.screen()->availableGeometry();
    ASSERT_NE(owner.geometry().center(), screen.center());
    TfrmCheckService dialog(&owner);
    dialog.FServiceName = Name;
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
    // Within the width of a window frame.
    const QPoint offset = dialog.geometry().center() - screen.center();
    EXPECT_LE(offset.manhattanLength(), 8) << offset.x() << "," << offset.y();
}

} // namespace
