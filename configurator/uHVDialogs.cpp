#include "uHVDialogs.h"

#include "uHVExceptions.h"
#include "uHVLogging.h"

#include <QApplication>
#include <QMessageBox>

namespace {

TMessageBoxProc &MessageBoxProc() {
    static TMessageBoxProc proc;
    return proc;
}

} // namespace

void ShowMessage(const std::string &AText) {
    if (const TMessageBoxProc &proc = MessageBoxProc()) {
        proc(AText);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
                    QString::fromStdString(AText), QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void SetMessageBoxProc(TMessageBoxProc AProc) {
    MessageBoxProc() = std::move(AProc);
}

void HandleException(const std::exception &E) noexcept {
    try {
        LogException(E, "Application.HandleException");
        ShowMessage(E.what());
    } catch (...) {
        // Nothing is left to report to.
    }
}

void HandleUnknownException() noexcept {
    try {
        LogMessage(0, "Unknown exception", LogTagError, "Application.HandleException");
        ShowMessage("Unknown exception");
    } catch (...) {
    }
}

TInformationBox::TInformationBox(QWidget *AParent, const std::string &AText)
    : FBox(std::make_unique<QMessageBox>(
          QMessageBox::Information, QGuiApplication::applicationDisplayName(),
          QString::fromStdString(AText), QMessageBox::NoButton, AParent)) {
    // A box made without buttons gets an OK button when it is shown, unless
    // its buttons were set explicitly; the user must not be able to dismiss
    // it while the work goes on, so it has no close box either.
    FBox->setStandardButtons(QMessageBox::NoButton);
    FBox->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    FBox->setModal(false);
    FBox->show();
    QCoreApplication::processEvents();
}

TInformationBox::~TInformationBox() {
    FBox->hide();
}
