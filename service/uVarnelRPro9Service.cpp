#include "uVarnelRPro9Service.h"

#include "dVarnelRPro9ConnectorLogic.h"
#include "uFTPHostKey.h"
#include "uHVAccountSwitch.h"
#include "uHVServiceEnvironment.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVRegistry.h"
#include "uHVVersion.h"
#include "uHVVisibleText.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelServiceSwitches.h"
#include "uVarnelSettingsCommand.h"
#include "uVarnelSetupCheck.h"
#include "uVarnelStatus.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const ExecuteArea = "Connector.TVarnelRPro9Connector.ServiceExecute";

TServiceAttributes ConnectorAttributes() {
    TServiceAttributes attributes;
    attributes.Description = VarnelServiceDescription;
    return attributes;
}

// Writes one registry value, creating its key; false when the key cannot
// be opened or the value not written.
bool WriteRegistryString(const std::string &key, const std::string &name,
                         const std::string &value) {
    try {
        TRegistry reg(KEY_ALL_ACCESS);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        if (!reg.OpenKey(key, true))
            return false;
        reg.WriteString(name, value);
        reg.CloseKey();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string ProgramFolder() {
    const std::string path = ProgramFilePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

int SignalPipe[2] = {-1, -1};

// Set by the signal handler, read by the stop check of an upload that
// blocks the thread which would dispatch the stop.
std::atomic<bool> StopSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) {
    StopSignalled.store(true);
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &c, 1);
}

} // namespace

TVarnelRPro9Connector::TVarnelRPro9Connector() : TService(ConnectorAttributes()) {}

void TVarnelRPro9Connector::ServiceStart(bool &Started) {
    dlgConnectorLogic = new TdlgConnectorLogic();
    // The host reports a stop as pending from the moment it accepts it, on
    // its own thread, while the request waits for this thread.
    // Asked at least once a second by a blocking upload: progress that
    // feeds systemd's watchdog while the thread is away from its events.
    SetStopRequestCheck([this] {
        ReportServiceAlive();
        return Terminated() || Status() == SERVICE_STOP_PENDING;
    });
    Started = true;
    LogMessage(1, "Service started.", LogTagInfo, "");
}

void TVarnelRPro9Connector::ServiceExecute() {
    try {
        const int delay = ConnectorSettings.DBConnectDelay;
        LogMessage(1, "Pausing " + std::to_string(delay) + " seconds to allow Oracle to settle.",
                   LogTagInfo, ExecuteArea);
        const std::int64_t ms = static_cast<std::int64_t>(delay) * 1000;
        if (ms < 0 || ms > std::numeric_limits<std::int32_t>::max())
            throw ERangeError("Invalid connect delay of " + std::to_string(delay) + " seconds");
        // A stop ends the pause, and then the service is not enabled at all.
        if (!dlgConnectorLogic->PauseUnlessClosing(static_cast<int>(ms))) {
            LogMessage(1, "Stop requested while starting; the service is not enabled.",
                       LogTagInfo, ExecuteArea);
            dlgConnectorLogic->Disable();
            LogExit(1, ExecuteArea);
            return;
        }
        LogMessage(9, "Calling logic.Enable", LogTagInfo, ExecuteArea);
        dlgConnectorLogic->Enable();
        LogMessage(1, "Varnel for Retail Pro 9 service entering execution loop", LogTagInfo,
                   ExecuteArea);
        try {
            ProcessRequests(true);
        } catch (...) {
            // A failure out of the request processing ends the loop.
        }
        LogMessage(1, "Varnel for Retail Pro 9 service shutting down", LogTagInfo, "");
        dlgConnectorLogic->Disable();
    } catch (const std::exception &e) {
        LogException(e, ExecuteArea);
        if (dlgConnectorLogic)
            dlgConnectorLogic->Disable();
    }
    LogExit(1, ExecuteArea);
}

void TVarnelRPro9Connector::ServiceStop(bool &Stopped) {
    const char *area = "Connector.ServiceStop";
    LogMessage(9, "BEGIN", LogTagEnter, area);
    LogMessage(1, "Service stopping...", LogTagInfo, area);
    if (dlgConnectorLogic)
        dlgConnectorLogic->Disable();
    Stopped = true;
    LogMessage(1, "Service stopped", LogTagInfo, area);
    LogMessage(9, "END", LogTagExit, area);
}

void TVarnelRPro9Connector::ServiceAfterInstall() {
    WriteRegistryString(std::string("SYSTEM\\CurrentControlSet\\Services\\") + VarnelServiceName,
                        "Description", VarnelServiceDescription);
    const bool directoryWritten =
        WriteRegistryString(std::string("SOFTWARE\\HolvardSoftware\\Varnel\\") + VarnelServiceName,
                            "ServiceDirectory", ProgramFolder());
    auto *logic = new TdlgConnectorLogic();
    dlgConnectorLogic = logic;
    try {
        logic->InitService();
    } catch (...) {
        dlgConnectorLogic = nullptr;
        delete logic;
        throw;
    }
    LogMessage(1, "Service installed.", LogTagInfo, "");
    if (directoryWritten)
        LogMessage(1, "Registry key for execution path was created.", LogTagInfo, "");
    dlgConnectorLogic = nullptr;
    delete logic;
}

void TVarnelRPro9Connector::ServiceBeforeUninstall() {
    dlgConnectorLogic = new TdlgConnectorLogic();
    dlgConnectorLogic->InitService();
    LogMessage(1, "Uninstalling service", LogTagInfo, "");
}

void TVarnelRPro9Connector::ServiceAfterUninstall() {
    LogMessage(1, "Service uninstalled.", LogTagInfo, "");
    TdlgConnectorLogic *logic = dlgConnectorLogic;
    dlgConnectorLogic = nullptr;
    delete logic;
    DoneLogging();
}

std::unique_ptr<TdlgConnectorLogic> CreateConsoleLogic() {
    try {
        return std::make_unique<TdlgConnectorLogic>();
    } catch (const std::exception &e) {
        LogException(e, "Connector.Console");
        std::cerr << "VarnelRPro9Service: ERROR: " << VisibleText(e.what()) << "\n";
        return nullptr;
    }
}

int RunHeadlessConsole(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const std::unique_ptr<TdlgConnectorLogic> created = CreateConsoleLogic();
    if (!created)
        return 1;
    TdlgConnectorLogic &logic = *created;
    dlgConnectorLogic = &logic;
    SetStopRequestCheck([] { return StopSignalled.load(); });
    int rc = 0;
    QSocketNotifier notifier(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(SignalPipe[0], &c, 1);
        LogMessage(1, "Stop requested; closing.", LogTagInfo, "Connector.Console");
        logic.Disable();
        app.quit();
    });
    QTimer::singleShot(0, &app, [&] {
        try {
            if (!logic.FEnabled)
                logic.Enable();
        } catch (const std::exception &e) {
            std::cerr << "VarnelRPro9Service: " << VisibleText(e.what()) << "\n";
            rc = 1;
            app.quit();
        }
    });
    const int loop = app.exec();
    logic.Disable();
    dlgConnectorLogic = nullptr;
    return rc != 0 ? rc : loop;
}

int RunOnceMode(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    bool changed = false;
    if (!LoadConfig(changed)) {
        const std::string reason = "no configuration could be loaded from " + ConfigFilePath();
        LogMessage(0, "Run once failed: " + reason, LogTagError, "Connector.RunOnce");
        std::cerr << "VarnelRPro9Service: " << VisibleText(reason) << "\n";
        return 1;
    }
    SettleSeconds = 0;
    std::string reason;
    bool ok = false;
    bool locked = false;
    try {
        TdlgConnectorLogic logic;
        dlgConnectorLogic = &logic;
        logic.Enable();
        logic.tmIdle.stop();
        logic.tmProcess.stop();
        ok = logic.RunOnce(reason);
        locked = logic.FLastRunLocked;
        if (ok)
            std::cout << "VarnelRPro9Service: batch " << VisibleText(logic.FLastBatchPath)
                      << (ConnectorSettings.DebugMode ? " written (debug mode: not uploaded)\n"
                                                      : " written and delivered\n");
        logic.Disable();
        dlgConnectorLogic = nullptr;
    } catch (const std::exception &e) {
        dlgConnectorLogic = nullptr;
        reason = e.what();
        ok = false;
    }
    if (!ok) {
        LogMessage(0, "Run once failed: " + reason, LogTagError, "Connector.RunOnce");
        std::cerr << "VarnelRPro9Service: " << VisibleText(reason) << "\n";
    }
    return ok ? 0 : locked ? 2 : 1;
}

// -trusthost: reads the SFTP server's host key, shows its fingerprint and
// records it in known_hosts beside the program.
int TrustHostMode() {
    bool changed = false;
    if (!LoadConfig(changed)) {
        std::cerr << "VarnelRPro9Service: no configuration could be loaded from "
                  << VisibleText(ConfigFilePath()) << "\n";
        return 1;
    }
    try {
        const TFTPHostKey key = TrustFTPHostKey(ConnectorSettings.FTPHost, ConnectorFTPTimeouts);
        std::cout << "Host key of " << VisibleText(ConnectorSettings.FTPHost) << ": "
                  << VisibleText(key.KeyType) << " " << key.Fingerprint << "\n"
                  << (key.WasKnown   ? "It is recorded already in "
                      : key.Replaced ? "It replaces the key recorded before in "
                                     : "Recorded in ")
                  << VisibleText(key.File) << "\n";
        LogMessage(0,
                   "SSH host key " + key.KeyType + " " + key.Fingerprint + " of " +
                       ConnectorSettings.FTPHost + (key.WasKnown ? " is trusted already" : " trusted"),
                   LogTagInfo, "Connector.TrustHost");
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "VarnelRPro9Service: " << VisibleText(e.what()) << "\n";
        return 1;
    }
}

int ServiceProgramMain(int argc, char *argv[], TConsoleRunner consoleRunner) {
    SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    // Help, the versions and an unknown switch are answered before anything
    // starts.
    if (const int rc = AnswerCommandLine(ProgramArguments(), ServiceProgramName,
                                         ServiceUsageSummary, ServiceSwitches(), QtOptions());
        rc >= 0)
        return rc;
    if (const std::string root = CmdLineSwitchValue("registryroot"); !root.empty())
        SetRegistryRoot(root);
    // Root never acts in an installation another account keeps: it becomes
    // that account before anything of the installation is touched.
    if (const std::string failure = BecomeInstallationAccount(ConfigFilePath()); !failure.empty()) {
        std::cerr << ServiceProgramName << ": ERROR: " << VisibleText(failure) << "\n";
        return 1;
    }
    // The service's environment for commands typed by hand; a program
    // started again for the file's LD_LIBRARY_PATH is started as the
    // account, never as root.
    AdoptServiceEnvironment(argv);
    if (const auto settle = TryStrToInt(CmdLineSwitchValue("settle")); settle && *settle >= 0)
        SettleSeconds = *settle;
    // "supportendpoint=<host>:<port>" sends support notifications elsewhere
    // (a test server, a relay).
    if (const std::string endpoint = CmdLineSwitchValue("supportendpoint"); !endpoint.empty()) {
        const auto colon = endpoint.rfind(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < endpoint.size())
            SetSupportEndpoint(endpoint.substr(0, colon), endpoint.substr(colon + 1));
    }
    // "status" only reads and reports; it starts no logging.
    if (FindCmdLineSwitch("status"))
        return RunStatusCommand(FindCmdLineSwitch("json"));
    // Nor do -settings, -set and -stores.
    if (const int rc = RunSettingsCommands(ProgramArguments()); rc >= 0)
        return rc;
    // Batches, the archive, logs, the run history and known_hosts are shared
    // with the group whoever runs the program and with whatever umask (as
    // the service's unit has it).
    ::umask(0007);
    ConsoleMode = FindCmdLineSwitch("console");
    const bool debug = FindCmdLineSwitch("debug");
    const bool once = FindCmdLineSwitch("once");
    OnceMode = once;
    ReportsActivity = true;

    ConnectorCommonStartup("VarnelRPro9Service");
    ConnectorSettings.DebugMode = debug;
    int rc = 0;
    if (FindCmdLineSwitch("trusthost")) {
        rc = TrustHostMode();
    } else if (FindCmdLineSwitch("check")) {
        rc = RunCheckMode(argc, argv); // verifies the set-up; writes nothing
    } else if (once) {
        ConsoleMode = true; // runs where it is started, like console mode
        rc = RunOnceMode(argc, argv);
    } else if (ConsoleMode) {
        rc = consoleRunner ? consoleRunner(argc, argv) : RunHeadlessConsole(argc, argv);
    } else {
        TVarnelRPro9Connector service;
        rc = service.Run(argc, argv);
    }
    ConnectorCommonShutdown();
    return rc;
}
