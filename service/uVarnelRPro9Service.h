// The service object of VarnelRPro9Service: plugs the connector logic into
// the service host (start, execute, stop, install, uninstall), and the
// program entry that chooses between service, console and one-run modes.
#pragma once

#include "uHVServiceHost.h"

#include <memory>

class TdlgConnectorLogic;

inline constexpr const char *VarnelServiceDescription = "Varnel connector service for Retail Pro 9.";

class TVarnelRPro9Connector : public TService {
public:
    TVarnelRPro9Connector();

    void ServiceStart(bool &Started) override;
    void ServiceExecute() override;
    void ServiceStop(bool &Stopped) override;
    void ServiceAfterInstall() override;
    void ServiceBeforeUninstall() override;
    void ServiceAfterUninstall() override;
};

// The whole program: switches "console", "debug", "once", "check", "settle=<s>",
// "registryroot=<dir>", "supportendpoint=<host>:<port>", and the service
// host's "INSTALL", "UNINSTALL", "SILENT". Returns the exit code. `consoleRunner` runs console mode (the
// program passes the windowed runner; without one, console mode runs in
// the foreground until SIGINT or SIGTERM).
using TConsoleRunner = int (*)(int argc, char *argv[]);
int ServiceProgramMain(int argc, char *argv[], TConsoleRunner consoleRunner);

// Console mode without a window: enables the logic object from the event
// loop and runs until SIGINT or SIGTERM, then disables it.
int RunHeadlessConsole(int argc, char *argv[]);

// Console mode's connector logic object. Its creation may fail (for example
// a start-up save that cannot be made); then, as service mode does, the
// exception is logged (LogException, an ERROR line), "VarnelRPro9Service:
// ERROR: <message>" goes to standard error, and nullptr comes back (the
// program exits with 1).
std::unique_ptr<TdlgConnectorLogic> CreateConsoleLogic();

// One run at once ("once"): 0 when the batch was written and delivered (or
// debug mode skipped the upload), 2 when another run of the installation
// holds the run lock, 1 otherwise, with the reason on stderr.
int RunOnceMode(int argc, char *argv[]);
