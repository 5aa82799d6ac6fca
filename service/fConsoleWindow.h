// The window of console mode: a small borderless panel that shows the
// connector's version and build, enables the logic object when it is first
// shown and disables it when it is closed. Main thread only.
#pragma once

#include <QWidget>

class QLabel;
class TdlgConnectorLogic;

class TfrmConsoleWindow : public QWidget {
    Q_OBJECT
public:
    explicit TfrmConsoleWindow(TdlgConnectorLogic &logic, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void PostEnable();
    void WMConnectorEnable();

    TdlgConnectorLogic &FLogic;
    QLabel *lblVersion;
    QLabel *lblBuild;
};

// Console mode with a window when a display is available, else in the
// foreground until SIGINT or SIGTERM.
int RunConsoleMode(int argc, char *argv[]);
