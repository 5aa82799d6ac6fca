// Console mode ("-console"): with a display and the console window plug-in
// installed, the window of the Windows design; else the connector runs in
// the foreground, its log lines echoed to standard error, until SIGINT or
// SIGTERM (RunHeadlessConsole).
//
// The plug-in is looked for only at one place: VarnelRPro9ConsoleWindow.so
// in the folder of the running program file (/proc/self/exe), never at a
// path taken from a setting, the registry or the environment. It is loaded
// only when that file and its folder can be changed by nobody but root or
// the account running the program (owner root or ours, not writable by the
// group or others, a regular file reached without following a link); the
// file checked is the file loaded (dlopen of /proc/self/fd/<n>).
#pragma once

#include "uVarnelConsoleWindowPlugin.h"

#include <string>

class TdlgConnectorLogic;

// The connector logic object behind the window's interface. Does not own it.
class TConnectorConsoleLogic : public TConsoleLogic {
public:
    explicit TConnectorConsoleLogic(TdlgConnectorLogic &logic) : FLogic(logic) {}
    bool Enabled() const override;
    void Enable() override;
    void Disable() override;
    std::string VersionCaption() const override;
    std::string BuildCaption() const override;

private:
    TdlgConnectorLogic &FLogic;
};

// The plug-in's entry from `folder` (with or without a trailing "/"), or
// nullptr with the reason in `why` ("not installed" when there is no file).
// Main thread; loads the library once (it stays loaded).
TConsoleWindowEntry LoadConsoleWindow(const std::string &folder, std::string &why);

// A display to open a window on: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
bool ConsoleDisplayAvailable();

// The program's console runner (see ServiceProgramMain).
int RunConsoleMode(int argc, char *argv[]);
