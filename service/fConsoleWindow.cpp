/*
 * Builds the console-mode panel and drives the connector logic only through TConsoleLogic: showing
 * or activating the window posts a deferred Enable, and closing it calls Disable. Enable runs from
 * a zero-delay timer, so the window is painted first, and a buttonless "Initializing..." box stays
 * up while Enable runs on the main thread. VarnelConsoleWindowMain is the plug-in entry: it checks
 * the interface version, creates the QApplication, gets the logic object from the host, and runs
 * the event loop until the window closes, calling Disable once more afterwards.
 */
#include "fConsoleWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace {

const char *const MakerSite = "https://www.holvardsoftware.com/";

} // namespace

TfrmConsoleWindow::TfrmConsoleWindow(TConsoleLogic &logic, QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint), FLogic(logic) {
    // The window lives on the stack of VarnelConsoleWindowMain, so Qt must not delete it when it
    // closes.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFixedSize(597, 295);
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x1F, 0x3A, 0x5F));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *title = new QLabel("Varnel Service for Retail Pro 9", this);
    QFont big = font;
    big.setPointSize(16);
    big.setBold(true);
    title->setFont(big);
    auto *info = new QLabel(
        "Exports the inventory of the selected Retail Pro 9 stores to Varnel on a schedule.\n"
        "Made by Holvard Software. Close this window to stop the connector.",
        this);
    info->setWordWrap(true);
    auto *link = new QLabel(QString("<a style=\"color:#9cf\" href=\"%1\">%1</a>").arg(MakerSite),
                            this);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(link, &QLabel::linkActivated, this,
            [](const QString &url) { QDesktopServices::openUrl(QUrl(url)); });
    lblVersion = new QLabel(QString::fromStdString(FLogic.VersionCaption()), this);
    lblBuild = new QLabel(QString::fromStdString(FLogic.BuildCaption()), this);
    layout->addWidget(title);
    layout->addWidget(info);
    layout->addWidget(link);
    layout->addStretch();
    layout->addWidget(lblVersion);
    layout->addWidget(lblBuild);

    // Centres the window on the primary screen; without a primary screen the window keeps its
    // default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TfrmConsoleWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    PostEnable();
}

void TfrmConsoleWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Activation posts the enable again, so an Enable that threw earlier is retried the next time
    // the user brings the window forward.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        PostEnable();
}

// Show and activation can both post before the first enable runs; WMConnectorEnable checks Enabled
// again, so a second queued call does not enable twice.
void TfrmConsoleWindow::PostEnable() {
    if (!FLogic.Enabled())
        QTimer::singleShot(0, this, [this] { WMConnectorEnable(); });
}

void TfrmConsoleWindow::WMConnectorEnable() {
    // Pending events run first so the window is drawn, and again after show so the box is painted
    // before Enable blocks the main thread.
    QApplication::processEvents();
    QMessageBox box(QMessageBox::Information, windowTitle(), "Initializing...",
                    QMessageBox::NoButton, this);
    // A box without buttons gets an OK button from Qt unless told otherwise;
    // this one has none: only the program closes it.
    box.setStandardButtons(QMessageBox::NoButton);
    box.setModal(false);
    box.show();
    QApplication::processEvents();
    try {
        if (!FLogic.Enabled())
            FLogic.Enable();
    } catch (const std::exception &e) {
        box.hide();
        // The logic stays disabled after a failure, so the next activation of the window retries
        // the enable.
        QMessageBox::critical(this, "VarnelRPro9Service", QString::fromStdString(e.what()));
    }
    box.hide();
    QApplication::processEvents();
}

void TfrmConsoleWindow::closeEvent(QCloseEvent *event) {
    // The connector is stopped before the close is accepted and the event loop ends.
    FLogic.Disable();
    event->accept();
}

int VarnelConsoleWindowMain(int interfaceVersion, int argc, char *argv[],
                            TConsoleWindowHost &host) {
    // A mismatched plug-in returns 1 before it touches `host`, so no call goes through a different
    // interface layout.
    if (interfaceVersion != ConsoleWindowInterfaceVersion) {
        std::fprintf(stderr, "%s: built for another version of the service program\n",
                     ConsoleWindowPluginFile);
        return 1;
    }
    QApplication app(argc, argv);
    app.setApplicationDisplayName(QString());
    const std::unique_ptr<TConsoleLogic> logic = host.CreateLogic();
    // A null logic object means creation failed, which the host has already reported; no window is
    // shown.
    if (!logic)
        return 1;
    TfrmConsoleWindow window(*logic);
    window.show();
    const int rc = app.exec();
    // This also runs when the loop ends by a route other than closeEvent.
    logic->Disable();
    return rc;
}
