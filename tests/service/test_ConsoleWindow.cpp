// The console-mode window: its captions, its size, enabling the logic
// object when it is shown and disabling it when it closes.
#include "ScanTestSupport.h"

#include "fConsoleWindow.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

namespace {

using ConsoleWindow = ScanFixture;

TEST_F(ConsoleWindow, EnablesWhenShownAndDisablesWhenClosed) {
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    SaveConfig();
    CreateLogic();
    TfrmConsoleWindow window(*Logic);
    EXPECT_EQ(window.size(), QSize(597, 295));
    QStringList captions;
    for (const QLabel *label : window.findChildren<QLabel *>())
        captions << label->text();
    EXPECT_TRUE(captions.contains(QString::fromStdString(Logic->VersionCaption())));
    EXPECT_TRUE(captions.contains(QString::fromStdString(Logic->BuildCaption())));
    EXPECT_TRUE(QString::fromStdString(Logic->VersionCaption()).startsWith("Version: "));
    EXPECT_TRUE(QString::fromStdString(Logic->BuildCaption()).startsWith("Build: "));

    EXPECT_FALSE(Logic->FEnabled);
    window.show();
    for (int i = 0; i < 200 && !Logic->FEnabled; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(Logic->FEnabled) << "shown, the window enables the connector";
    EXPECT_TRUE(Logic->tmProcess.isActive());

    window.close();
    EXPECT_FALSE(Logic->FEnabled);
    EXPECT_TRUE(Logic->FClosing);
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
}

// The "Initializing..." box shown while the window enables the connector
// has no button: only the program closes it.
TEST_F(ConsoleWindow, TheInitializingBoxHasNoButton) {
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    SaveConfig();
    CreateLogic();
    TfrmConsoleWindow window(*Logic);
    int seen = 0;
    qsizetype buttons = 0;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget);
                box && box->isVisible() && box->text() == "Initializing...") {
                ++seen;
                buttons = std::max(buttons, box->buttons().size());
            }
    });
    watcher.start();
    window.show();
    for (int i = 0; i < 200 && !Logic->FEnabled; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    watcher.stop();
    ASSERT_TRUE(Logic->FEnabled);
    EXPECT_GT(seen, 0) << "the box was never seen";
    EXPECT_EQ(buttons, 0);
    window.close();
    Logic->tmProcess.stop();
    Logic->tmIdle.stop();
}

} // namespace
