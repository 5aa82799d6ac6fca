/*
 * A dialog that shows the state of one Windows service and offers Start or Stop. Execute stores
 * the service name and runs the dialog modally; showEvent queues the first status read, so the
 * read happens after the dialog is on the screen. ShowStatus sets the action button's caption and
 * tag from the state. A pending state queues a delayed reread, and the rereads repeat until the
 * service settles. btnActionClick acts on the tag and rereads the state a moment later. Each
 * button handler and queued call runs through Guarded.
 */
#include "fVarnelCheckService.h"

#include "uHVDialogs.h"
#include "uHVWinServicesUtils.h"
#include "uVarnelLogo.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

TfrmCheckService::TfrmCheckService(QWidget *AOwner) : QDialog(AOwner) {
    setObjectName("frmCheckService");
    setWindowTitle("frmCheckService");
    setFixedSize(574, 104);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setFixedSize(81, 73);
    Image1->setPixmap(VarnelLogo(QSize(81, 73)));

    lblStatus = new QLabel("Requesting service status from Windows...", this);
    lblStatus->setObjectName("lblStatus");
    QFont bold = lblStatus->font();
    bold.setBold(true);
    bold.setPixelSize(12);
    lblStatus->setFont(bold);
    lblStatus->setWordWrap(true);
    lblReason = new QLabel(this);
    lblReason->setObjectName("lblReason");
    lblReason->setWordWrap(true);
    lblReason->hide();

    btnAction = new QPushButton("Action", this);
    btnAction->setObjectName("btnAction");
    btnAction->hide();
    // The chosen action is kept as a "tag" property on the button itself. It is ActionNone,
    // meaning a click does nothing, until the first status arrives.
    SetActionTag(ActionNone);
    btnRefresh = new QPushButton("Refresh", this);
    btnRefresh->setObjectName("btnRefresh");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnAction);
    buttons->addWidget(btnRefresh);
    auto *right = new QVBoxLayout;
    right->addWidget(lblStatus);
    right->addWidget(lblReason);
    right->addStretch();
    right->addLayout(buttons);
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(Image1, 0, Qt::AlignTop);
    layout->addLayout(right, 1);

    // Centred on the screen rather than over the main window: a dialog that
    // has been moved is not placed over its parent when it shows.
    const QScreen *screen = AOwner ? AOwner->screen() : QGuiApplication::primaryScreen();
    if (screen)
        move(screen->availableGeometry().center() - rect().center());

    // Clicks and every later queued or timed call go through Guarded rather than calling the
    // handler directly.
    connect(btnAction, &QPushButton::clicked, this,
            [this] { Guarded([this] { btnActionClick(); }); });
    connect(btnRefresh, &QPushButton::clicked, this,
            [this] { Guarded([this] { btnRefreshClick(); }); });
}

// The name is stored before exec because the status read queued by showEvent uses FServiceName.
int TfrmCheckService::Execute(const std::string &AServiceName) {
    FServiceName = AServiceName;
    return exec();
}

int TfrmCheckService::ActionTag() const {
    return btnAction->property("tag").toInt();
}

void TfrmCheckService::SetActionTag(int ATag) {
    btnAction->setProperty("tag", ATag);
}

void TfrmCheckService::showEvent(QShowEvent *AEvent) {
    QDialog::showEvent(AEvent);
    // The read is queued rather than run here, so the dialog is painted before the service query
    // runs. RunCheckService also lets pending events run first.
    QMetaObject::invokeMethod(
        this, [this] { Guarded([this] { RunCheckService(); }); }, Qt::QueuedConnection);
}

void TfrmCheckService::RunCheckService() {
    QCoreApplication::processEvents();
    UpdateStatus();
}

// A timer rather than a sleep: the dialog stays responsive between reads,
// and a closed dialog takes its pending read with it.
void TfrmCheckService::RefreshStatus() {
    QTimer::singleShot(PendingRefreshMs, this, [this] { Guarded([this] { UpdateStatus(); }); });
}

void TfrmCheckService::UpdateStatus() {
    ShowStatus(QueryWinServiceState("", FServiceName));
}

// Any value outside the seven known states maps to "UNKNOWN", and ShowStatus tests for exactly
// that word.
std::string TfrmCheckService::StatusWord(int AState) {
    switch (AState) {
    case SERVICE_STOPPED:
        return "Stopped";
    case SERVICE_START_PENDING:
        return "Start pending";
    case SERVICE_STOP_PENDING:
        return "Stop pending";
    case SERVICE_RUNNING:
        return "Running";
    case SERVICE_CONTINUE_PENDING:
        return "Continue pending";
    case SERVICE_PAUSE_PENDING:
        return "Pause pending";
    case SERVICE_PAUSED:
        return "Paused";
    default:
        return "UNKNOWN";
    }
}

void TfrmCheckService::ShowStatus(int AState) {
    // The tag is cleared first, so only Stopped and Running leave a click with an effect. A
    // visible button from an earlier state then does nothing in a pending state.
    SetActionTag(ActionNone);
    switch (AState) {
    case SERVICE_STOPPED:
        btnAction->setText("Start");
        btnAction->show();
        SetActionTag(ActionStart);
        break;
    case SERVICE_RUNNING:
        btnAction->setText("Stop");
        btnAction->show();
        SetActionTag(ActionStop);
        break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
    case SERVICE_CONTINUE_PENDING:
    case SERVICE_PAUSE_PENDING:
        btnAction->hide();
        // Queued, then delayed by RefreshStatus's timer. Each reread that still finds a pending
        // state queues another one, so the dialog keeps polling until the service reaches a
        // settled state.
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { RefreshStatus(); }); }, Qt::QueuedConnection);
        break;
    case SERVICE_PAUSED:
        btnAction->hide();
        break;
    default:
        // Caption and visibility stay as they were; the tag alone says that
        // a click does nothing.
        break;
    }
    // An unrecognised state gets an explanation from ServiceStateUnknownReason. Any known state
    // hides a reason left over from an earlier read.
    if (StatusWord(AState) == "UNKNOWN") {
        lblReason->setText(QString::fromStdString(ServiceStateUnknownReason(FServiceName)));
        lblReason->show();
    } else {
        lblReason->hide();
    }
    lblStatus->setText(QString::fromStdString(FServiceName + ": " + StatusWord(AState)));
}

void TfrmCheckService::btnActionClick() {
    switch (ActionTag()) {
    case ActionStart:
        lblStatus->setText("Starting...");
        QCoreApplication::processEvents();
        // A start that fails or times out after StartTimeoutSeconds shows advice only when
        // ServiceStartAdvice has some. Otherwise the reread that follows shows the outcome.
        if (!StartWinService("", FServiceName, StartTimeoutSeconds)) {
            // The one refusal the user can act on: the service runs under
            // its own account, which this account may not start it as.
            if (const std::string advice = ServiceStartAdvice(FServiceName); !advice.empty())
                ShowMessage(advice);
        }
        break;
    case ActionStop:
        lblStatus->setText("Stopping...");
        QCoreApplication::processEvents();
        StopWinService("", FServiceName);
        break;
    // With no action set, nothing runs and no reread is scheduled.
    default:
        return;
    }
    // Whatever the call returned, the dialog shows the state the service is
    // in a moment later.
    QTimer::singleShot(AfterActionMs, this, [this] { Guarded([this] { UpdateStatus(); }); });
}

// Reads the state at once, without the delay used after an action.
void TfrmCheckService::btnRefreshClick() {
    UpdateStatus();
}
