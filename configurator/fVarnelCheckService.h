// The service dialog: shows the state of the connector's service and
// offers to start it when it is stopped or to stop it when it is running.
//
// A start refused because the calling account may not start the service
// (it runs under its own account; see ServiceStartAdvice) is explained in a
// message box that says how to start it.
//
// When the state cannot be read (UNKNOWN), lblReason below the status line
// says why: the service is not installed, or this account may not read its
// state and which group to join (ServiceStateUnknownReason); it is hidden
// for every other state.
//
// The state is read when the dialog shows, on Refresh, one second after a
// start or stop, and every 250 ms while the service reports a pending
// state. The tag of btnAction says what a click does: 0 nothing, 1 start,
// 2 stop. The dialog opens centred on the screen.
//
// Window thread only.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

class TfrmCheckService : public QDialog {
    Q_OBJECT
public:
    // What btnAction does.
    enum { ActionNone = 0, ActionStart = 1, ActionStop = 2 };
    // Seconds that a start may take.
    static constexpr int StartTimeoutSeconds = 0x7FFF;
    // Pause between two reads of a pending state, and after a start or stop.
    static constexpr int PendingRefreshMs = 250;
    static constexpr int AfterActionMs = 1000;

    explicit TfrmCheckService(QWidget *AOwner = nullptr);

    // Sets the service and shows the dialog modally; returns when the user
    // closes it.
    int Execute(const std::string &AServiceName);

    QLabel *Image1;
    QLabel *lblStatus;
    // Why the state reads UNKNOWN; hidden for the other states.
    QLabel *lblReason;
    QPushButton *btnAction;
    QPushButton *btnRefresh;
    std::string FServiceName;

    int ActionTag() const;

    void RunCheckService();
    void RefreshStatus();
    void UpdateStatus();
    void ShowStatus(int AState);
    void btnActionClick();
    void btnRefreshClick();

    // The status word of a service state ("Running", ..., "UNKNOWN").
    static std::string StatusWord(int AState);

protected:
    // FormShow: the first status read is queued behind the painting.
    void showEvent(QShowEvent *AEvent) override;

private:
    void SetActionTag(int ATag);
};
