// The console-mode window: its captions, its size, enabling the logic
// object when it is shown and disabling it when it closes; the plug-in that
// carries it, loaded only from a place nobody else can change; console mode
// without it.
#include "ProgramRun.h"
#include "ScanTestSupport.h"

#include "fConsoleWindow.h"
#include "uVarnelConsoleMode.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>
#include <sys/stat.h>

namespace {

using ConsoleWindow = ScanFixture;

TEST_F(ConsoleWindow, EnablesWhenShownAndDisablesWhenClosed) {
    FtpServer ftp;
    ConnectorSettings.FTPHost = ftp.HostPort();
    SaveConfig();
    CreateLogic();
    TConnectorConsoleLogic logic(*Logic);
    TfrmConsoleWindow window(logic);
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
    TConnectorConsoleLogic logic(*Logic);
    TfrmConsoleWindow window(logic);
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

// The plug-in as built, copied into a folder with the modes of each case:
// only a file and a folder that nobody but root and this account can change
// are loaded; a link in the plug-in's place is not followed.
TEST(ConsoleWindowPlugin, LoadedOnlyFromAPlaceNobodyElseChanges) {
    namespace fs = std::filesystem;
    struct TCase {
        const char *Name;
        mode_t FolderMode;
        mode_t FileMode;     // 0: no file; 1: a link to the built plug-in
        const char *Refusal; // nullptr: loaded
    };
    const TCase cases[] = {
        {"installed", 0755, 0644, nullptr},
        {"absent", 0755, 0, "not installed"},
        {"group-writable file", 0755, 0664, "may be changed by others"},
        {"others-writable file", 0755, 0646, "may be changed by others"},
        {"group-writable folder", 0775, 0644, "may be changed by others"},
        {"a link in its place", 0755, 1, "VarnelRPro9ConsoleWindow.so: "},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string folder = dir.Path() + "program/";
        fs::create_directory(folder);
        const std::string file = folder + ConsoleWindowPluginFile;
        if (c.FileMode == 1) {
            fs::create_symlink(VARNEL_CONSOLE_WINDOW_PLUGIN, file);
        } else if (c.FileMode != 0) {
            fs::copy_file(VARNEL_CONSOLE_WINDOW_PLUGIN, file);
            ASSERT_EQ(::chmod(file.c_str(), c.FileMode), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
        std::string why;
        const TConsoleWindowEntry entry = LoadConsoleWindow(folder, why);
        if (!c.Refusal) {
            EXPECT_NE(entry, nullptr) << why;
        } else {
            EXPECT_EQ(entry, nullptr);
            EXPECT_NE(why.find(c.Refusal), std::string::npos) << why;
        }
    }
}

// Without the plug-in beside the program, console mode with a display
// still runs: in the foreground, its log lines on the terminal, until
// SIGTERM.
TEST(ConsoleWindowPlugin, WithoutItConsoleModeRunsInTheForeground) {
    TempDir dir;
    const std::string program = dir.Path() + "VarnelRPro9Service";
    std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const TProgramRun run =
        RunProgramApart(dir,
                        {"timeout", "--preserve-status", "-s", "TERM", "5", program, "-console",
                         "-registryroot=" + dir.Path() + "registry", "-settle=0"},
                        "", "QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Err.find("VarnelRPro9Service: no console window (not installed); running in "
                           "the foreground"),
              std::string::npos)
        << run.Err;
    // The log's own lines, as the log file has them.
    EXPECT_NE(run.Err.find("INFO"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("Stop requested; closing."), std::string::npos) << run.Err;
}

} // namespace
