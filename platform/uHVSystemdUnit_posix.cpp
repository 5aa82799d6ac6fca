#include "uHVSystemdUnit.h"

#include "uHVFileStore.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

constexpr const char *UnitDirectory = "/etc/systemd/system";
constexpr const char *UnitValueName = "SystemdUnit";

std::string UnitFile(const TServiceAttributes &attributes) {
    return std::string(UnitDirectory) + "/" + attributes.Name + ".service";
}

bool SystemdRunning() { return ::access("/run/systemd/system", F_OK) == 0; }

bool UnitFileExists(const std::string &unit) {
    for (const char *folder : SystemdUnitFolders)
        if (::access((std::string(folder) + "/" + unit).c_str(), F_OK) == 0)
            return true;
    return false;
}

// The packaged unit of the service when its package installed it.
std::optional<std::string> PackagedUnit(const TServiceAttributes &attributes) {
    const std::string &unit = attributes.PackagedUnit;
    if (unit.empty() || unit.find('/') != std::string::npos)
        return std::nullopt;
    for (const char *folder : SystemdUnitFolders) {
        if (std::string(folder) == UnitDirectory)
            continue; // the administrator's folder holds what we wrote ourselves
        if (::access((std::string(folder) + "/" + unit).c_str(), F_OK) == 0)
            return unit;
    }
    return std::nullopt;
}

void RecordUnit(const TServiceAttributes &attributes, const std::string &unit) {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKey(ServiceRegistryKey(attributes.Name), false))
        throw EServiceError(ServiceErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
    registry.WriteString(UnitValueName, unit);
}

// A notice when this registry root gets no unit, else "".
std::string OtherRootNotice() {
    if (RegistryRoot() != DefaultRegistryRoot)
        return "Notice: the registry root \"" + RegistryRoot() +
               "\" is not the machine's; no systemd unit was installed or removed.";
    return {};
}

std::string NoSystemdNotice() {
    return "Notice: this machine does not run systemd; the service will not start at boot.";
}

// systemd's quoting of one word: `dollar` doubles "$" (for the words that
// systemd expands variables in).
std::string SystemdWord(const std::string &word, bool dollar) {
    std::string quoted = "\"";
    for (const char c : word) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += dollar ? "$$" : "$";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

bool UnderFolder(const std::string &path, const std::string &folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string ParentFolder(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Runs systemctl with `args` and waits for it; raises on failure.
void Systemctl(const std::vector<std::string> &args) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw EServiceError("systemctl cannot be run: " + SysErrorMessage(rc));
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto &word : words)
            command += (command.empty() ? "" : " ") + word;
        throw EServiceError("\"" + command + "\" failed");
    }
}

} // namespace

std::string SystemdUnitText(const TServiceAttributes &attributes, const std::string &imagePath) {
    const std::vector<std::string> words = SplitCommandLine(imagePath);
    // systemd expands variables in the arguments, not in the program's path.
    std::string execStart;
    for (size_t i = 0; i < words.size(); ++i)
        execStart += (i == 0 ? "" : " ") + SystemdWord(words[i], i > 0);
    // The program keeps its settings, batches and logs in its own folder,
    // wherever the administrator put it: that folder and the registry stay
    // writable, the rest of the system is read-only for the service.
    const std::string folder = words.empty() ? std::string("/") : ParentFolder(words.front());
    std::string writable = SystemdWord("-" + folder, false);
    if (!UnderFolder(folder, DefaultRegistryRoot))
        writable += " " + SystemdWord(std::string("-") + DefaultRegistryRoot, false);
    return "[Unit]\n"
           "Description=" +
           attributes.DisplayName +
           "\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           // The service reports "running" (READY=1) once it has started.
           "Type=notify\n"
           "ExecStart=" +
           execStart +
           "\n"
           "EnvironmentFile=-/etc/default/varnel-connector\n"
           // A non-zero exit (a failed start, the restart after a short run)
           // brings the service back; exit code 2 means another instance runs.
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "RestartPreventExitStatus=2\n"
           // Files the service creates are shared with the group only.
           "UMask=0007\n"
           "NoNewPrivileges=yes\n"
           "PrivateTmp=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=read-only\n"
           "ReadWritePaths=" +
           writable +
           "\n"
           // The sandbox of the packaged unit. The service runs as root
           // here: it keeps only the capabilities to work with files in its
           // folders whatever their owner.
           "CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE\n"
           "PrivateDevices=yes\n"
           "DevicePolicy=closed\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "PrivateIPC=yes\n"
           "PrivateMounts=yes\n"
           "RemoveIPC=yes\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictNamespaces=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           // AF_NETLINK: the C library asks the kernel for the interfaces
           // when it resolves names.
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n"
           "SystemCallArchitectures=native\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string InstallSystemdUnit(const TServiceAttributes &attributes, const std::string &imagePath) {
    if (std::string notice = OtherRootNotice(); !notice.empty())
        return notice;
    // The package enables its own unit; a machine without systemd yet still
    // records it, so the unit manages the service once systemd runs.
    if (const std::optional<std::string> packaged = PackagedUnit(attributes)) {
        RecordUnit(attributes, *packaged);
        return {};
    }
    if (!SystemdRunning())
        return NoSystemdNotice();
    const std::string file = UnitFile(attributes);
    try {
        ReplaceFileAtomically(file, SystemdUnitText(attributes, imagePath), 0644);
    } catch (const EFileStoreError &e) {
        throw EServiceError(e.Message());
    }
    try {
        Systemctl({"daemon-reload"});
        if (attributes.StartType == SERVICE_AUTO_START)
            Systemctl({"enable", attributes.Name + ".service"});
        RecordUnit(attributes, attributes.Name + ".service");
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    return {};
}

std::string RemoveSystemdUnit(const TServiceAttributes &attributes) {
    if (std::string notice = OtherRootNotice(); !notice.empty())
        return notice;
    const std::string file = UnitFile(attributes);
    if (::access(file.c_str(), F_OK) != 0) {
        if (PackagedUnit(attributes))
            return {}; // the package removes its unit
        return SystemdRunning() ? "Notice: no systemd unit \"" + file + "\" was installed."
                                : NoSystemdNotice();
    }
    if (!SystemdRunning())
        return NoSystemdNotice();
    Systemctl({"disable", "--now", attributes.Name + ".service"});
    try {
        RemoveFileIfExists(file);
    } catch (const EFileStoreError &e) {
        throw EServiceError(e.Message());
    }
    Systemctl({"daemon-reload"});
    return {};
}

std::optional<std::string> ManagingSystemdUnit(const std::string &serviceName) {
    if (RegistryRoot() != DefaultRegistryRoot || !SystemdRunning())
        return std::nullopt;
    std::string unit;
    try {
        TRegistry registry(KEY_READ);
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (!registry.OpenKeyReadOnly(ServiceRegistryKey(serviceName)))
            return std::nullopt;
        if (registry.ValueExists(UnitValueName))
            unit = registry.ReadString(UnitValueName);
    } catch (const std::exception &e) {
        LogException(e, "uHVSystemdUnit.ManagingSystemdUnit");
        return std::nullopt;
    }
    if (unit.empty() || unit.find('/') != std::string::npos || !UnitFileExists(unit))
        return std::nullopt;
    return unit;
}

std::string RunSystemctl(const std::string &verb, const std::string &unit, int waitMs) {
    std::vector<std::string> words{"systemctl", "--no-ask-password", verb, unit};
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return "pipe: " + SysErrorMessage(errno);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(errorPipe[1]);
    if (rc != 0) {
        ::close(errorPipe[0]);
        return "systemctl cannot be run: " + SysErrorMessage(rc);
    }
    // systemctl writes a line or two at most; the pipe holds them until it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int status = 0;
    bool ended = false;
    while (!ended) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            ended = done == pid;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
    }
    std::string failure;
    if (!ended) {
        // The job carries on in systemd; only our wait for it ends.
        ::kill(pid, SIGTERM);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        failure = "no answer within " + std::to_string(waitMs / 1000) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::string output;
    char buffer[512];
    ::fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(errorPipe[0], buffer, sizeof buffer)) > 0 && output.size() < 4096;)
        output.append(buffer, static_cast<size_t>(n));
    ::close(errorPipe[0]);
    if (failure.empty())
        return {};
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return "\"systemctl " + verb + " " + unit + "\" failed (" + failure + ")" +
           (output.empty() ? "" : ": " + output);
}
