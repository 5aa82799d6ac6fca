#include "uHVSystemdUnit.h"

#include "uHVFileStore.h"
#include "uHVRegistry.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

constexpr const char *UnitDirectory = "/etc/systemd/system";

std::string UnitFile(const TServiceAttributes &attributes) {
    return std::string(UnitDirectory) + "/" + attributes.Name + ".service";
}

// A notice when this machine or this registry root gets no unit, else "".
std::string SkipReason() {
    if (RegistryRoot() != DefaultRegistryRoot)
        return "Notice: the registry root \"" + RegistryRoot() +
               "\" is not the machine's; no systemd unit was installed or removed.";
    if (::access("/run/systemd/system", F_OK) != 0)
        return "Notice: this machine does not run systemd; the service will not start at boot.";
    return {};
}

// systemd's own quoting for one word of ExecStart.
std::string SystemdWord(const std::string &word) {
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
            quoted += "$$";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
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
    std::string execStart;
    for (const auto &word : SplitCommandLine(imagePath))
        execStart += (execStart.empty() ? "" : " ") + SystemdWord(word);
    return "[Unit]\n"
           "Description=" +
           attributes.DisplayName +
           "\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execStart +
           "\n"
           // A non-zero exit (a failed start, the restart after a short run)
           // brings the service back; exit code 2 means another instance runs.
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "RestartPreventExitStatus=2\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string InstallSystemdUnit(const TServiceAttributes &attributes, const std::string &imagePath) {
    if (std::string reason = SkipReason(); !reason.empty())
        return reason;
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
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    return {};
}

std::string RemoveSystemdUnit(const TServiceAttributes &attributes) {
    if (std::string reason = SkipReason(); !reason.empty())
        return reason;
    const std::string file = UnitFile(attributes);
    if (::access(file.c_str(), F_OK) != 0)
        return "Notice: no systemd unit \"" + file + "\" was installed.";
    Systemctl({"disable", "--now", attributes.Name + ".service"});
    try {
        RemoveFileIfExists(file);
    } catch (const EFileStoreError &e) {
        throw EServiceError(e.Message());
    }
    Systemctl({"daemon-reload"});
    return {};
}
