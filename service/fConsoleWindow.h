// The window of console mode: a small borderless panel that shows the
// connector's version and build, enables the logic object when it is first
// shown and disables it when it is closed. Main thread only.
//
// Built into the console window plug-in (VarnelRPro9ConsoleWindow.so), the
// only part of the service that links Qt Widgets.
#pragma once

#include "uVarnelConsoleWindowPlugin.h"

#include <QWidget>

class QLabel;

class TfrmConsoleWindow : public QWidget {
    Q_OBJECT
public:
    explicit TfrmConsoleWindow(TConsoleLogic &logic, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void PostEnable();
    void WMConnectorEnable();

    TConsoleLogic &FLogic;
    QLabel *lblVersion;
    QLabel *lblBuild;
};

// The plug-in's entry (TConsoleWindowEntry): the application, the logic
// object from `host`, the window, the event loop until the window closes.
extern "C" __attribute__((visibility("default"))) int
VarnelConsoleWindowMain(int interfaceVersion, int argc, char *argv[], TConsoleWindowHost &host);
