// The configurator's message boxes, its "please wait" boxes and its
// top-level error handler.
//
// Every message the configurator shows goes through ShowMessage. By default
// that is a modal box with an OK button; tests and the screenshot mode
// install their own procedure with SetMessageBoxProc, so that nothing waits
// for a click.
//
// Window thread only.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

class QMessageBox;
class QWidget;

// Receives the text of one message box.
using TMessageBoxProc = std::function<void(const std::string &AText)>;

// Shows AText in a modal box with an OK button (or hands it to the
// installed procedure) and returns when the box is closed.
void ShowMessage(const std::string &AText);
// Replaces the box; an empty procedure restores it.
void SetMessageBoxProc(TMessageBoxProc AProc);

// The application's top-level handler for an error that escaped a button
// or a queued call: logs it (level 0, area "Application.HandleException")
// and shows its message with ShowMessage. Never throws.
void HandleException(const std::exception &E) noexcept;
void HandleUnknownException() noexcept;

// Runs AProc; an exception that escapes it goes to HandleException, since
// exceptions cannot travel through Qt's event loop.
template <class F> void Guarded(F &&AProc) noexcept {
    try {
        AProc();
    } catch (const std::exception &e) {
        HandleException(e);
    } catch (...) {
        HandleUnknownException();
    }
}

// A box without buttons (no OK button, no close box) that says what the
// program is busy with. It shows at once (not modal), lets pending events
// run once so that it paints, and goes away when the object is destroyed:
// only the program closes it.
class TInformationBox {
public:
    TInformationBox(QWidget *AParent, const std::string &AText);
    ~TInformationBox();
    TInformationBox(const TInformationBox &) = delete;
    TInformationBox &operator=(const TInformationBox &) = delete;

private:
    std::unique_ptr<QMessageBox> FBox;
};
