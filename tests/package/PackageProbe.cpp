// Helper of the package test: does, under whatever account runs it, what an
// administrator's configurator does with the installed connector.
//
//   package_probe save <program dir> <registry root> <interval minutes>
//       opens the configurator window (offscreen), waits until it has
//       loaded the settings and the stores, sets the scan interval and
//       presses Save; prints every message box; exit 0 when the save was
//       confirmed.
//   package_probe interval <program dir>
//       loads the settings file and prints its scan interval in minutes.
//   package_probe control <query|stop>
//       sends the request to the installed service over its control
//       channel; prints and returns the result (0, or the error code).
#include "fVarnel9Config.h"
#include "uHVDialogs.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uHVServiceHost.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Save(int argc, char **argv, const std::string &dir, const std::string &root, int minutes) {
    SetExeDir(dir);
    SetRegistryRoot(root);
    ConnectorCommonStartup("VarnelRPro9Configurator");
    std::vector<std::string> messages;
    SetMessageBoxProc([&](const std::string &text) {
        std::printf("message: %s\n", text.c_str());
        messages.push_back(text);
    });
    int rc = 1;
    {
        QApplication app(argc, argv);
        TfrmVarnelConfig form;
        form.show();
        // Generous: only a hung program gets near it.
        QDeadlineTimer deadline(120000);
        while (!form.ConfigInitFinished() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        if (!form.ConfigInitFinished()) {
            std::printf("the configurator did not finish loading\n");
        } else {
            form.spnScanInterval->setValue(minutes);
            form.btnSave->click();
            for (const auto &text : messages)
                if (text == "Configuration saved")
                    rc = 0;
        }
    }
    ConnectorCommonShutdown();
    return rc;
}

int Interval(const std::string &dir) {
    SetExeDir(dir);
    bool changed = false;
    if (!LoadConfig(changed)) {
        std::printf("no settings could be loaded from %s\n", ConfigFilePath().c_str());
        return 1;
    }
    std::printf("%d\n", ConnectorSettings.ScanInterval / 60000);
    return 0;
}

int Control(const std::string &request) {
    TServiceStatus status;
    const int control = request == "stop" ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE;
    const int error = SendServiceControl(VarnelServiceName, control, status);
    std::printf("%d %s state %d\n", error, ServiceErrorText(error).c_str(), status.CurrentState);
    return error;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "save")
        return Save(argc, argv, args[1], args[2], std::stoi(args[3]));
    if (args.size() == 2 && args[0] == "interval")
        return Interval(args[1]);
    if (args.size() == 2 && args[0] == "control")
        return Control(args[1]);
    std::fprintf(stderr, "usage: package_probe save DIR ROOT MINUTES | interval DIR | "
                         "control query|stop\n");
    return 2;
}
