// Entry of VarnelRPro9Configurator: the settings window of the connector.
//
//   VarnelRPro9Configurator [-registryroot=<dir>] [-screenshots=<dir>]
//       -registryroot  use the registry under <dir> (a demo installation)
//       -screenshots   write pictures of the windows into <dir> and end
// and the logger's switches -loglevel, -logmachine, -tracelogdir, Qt's own
// options, and -help / -version.
#include "fVarnel9Config.h"
#include "uHVAccountSwitch.h"
#include "uHVGeneral.h"
#include "uHVRegistry.h"
#include "uHVServiceEnvironment.h"
#include "uVarnelConfiguratorSwitches.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelScreenshots.h"

#include <QApplication>

#include <iostream>

int main(int argc, char **argv) {
    SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    // Answered before Qt starts, so that they need no display.
    if (const int rc = AnswerCommandLine(ProgramArguments(), ConfiguratorProgramName,
                                         ConfiguratorUsageSummary, ConfiguratorSwitches(),
                                         QtOptions());
        rc >= 0)
        return rc;
    if (const std::string root = CmdLineSwitchValue("registryroot"); !root.empty())
        SetRegistryRoot(root);
    // Root never acts in an installation another account keeps: it becomes
    // that account before a setting is read or a plug-in loaded.
    if (const std::string failure = BecomeInstallationAccount(ConfigFilePath()); !failure.empty()) {
        std::cerr << "VarnelRPro9Configurator: ERROR: " << failure << "\n";
        return 1;
    }
    // The service's environment (started again, as the account, for the
    // file's LD_LIBRARY_PATH).
    AdoptServiceEnvironment(argv);
    ConnectorCommonStartup("VarnelRPro9Configurator");
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationDisplayName(ConfiguratorApplicationTitle);
        if (const std::string dir = CmdLineSwitchValue("screenshots"); !dir.empty()) {
            rc = WriteScreenshots(dir);
        } else {
            TfrmVarnelConfig form;
            form.show();
            rc = app.exec();
        }
    }
    ConnectorCommonShutdown();
    return rc;
}
