#include "uHVServiceHost.h"

#include "uHVRegistry.h"
#include "uHVSystemdUnit.h"
#include "uHVVersion.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

bool SameSwitchName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool HasSwitch(const std::vector<std::string> &args, std::string_view name) {
    for (const auto &arg : args)
        if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') &&
            SameSwitchName(std::string_view(arg).substr(1), name))
            return true;
    return false;
}

// Value of "-name=value" or "-name:value"; std::nullopt when absent.
std::optional<std::string> SwitchValue(const std::vector<std::string> &args,
                                       std::string_view name) {
    for (const auto &arg : args) {
        if (arg.size() < name.size() + 2 || (arg[0] != '-' && arg[0] != '/'))
            continue;
        const char separator = arg[name.size() + 1];
        if ((separator == '=' || separator == ':') &&
            SameSwitchName(std::string_view(arg).substr(1, name.size()), name))
            return arg.substr(name.size() + 2);
    }
    return std::nullopt;
}

void Report(bool silent, bool failure, const std::string &text) {
    if (silent || text.empty())
        return;
    std::FILE *out = failure ? stderr : stdout;
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

std::string InstalledCommandLine() {
    const std::string program = ProgramFilePath();
    if (program.empty())
        throw EServiceError("The path of the program file cannot be determined.");
    std::string commandLine = QuoteCommandArgument(program);
    const std::string root = RegistryRoot();
    if (root != DefaultRegistryRoot)
        commandLine += " " + QuoteCommandArgument("-registryroot=" + root);
    return commandLine;
}

} // namespace

void TService::ServiceStart(bool &) {}
void TService::ServiceExecute() { ProcessRequests(true); }
void TService::ServiceStop(bool &) {}
void TService::ServicePause(bool &) {}
void TService::ServiceContinue(bool &) {}
void TService::ServiceAfterInstall() {}
void TService::ServiceBeforeUninstall() {}
void TService::ServiceAfterUninstall() {}

int TService::Run(int argc, char *argv[]) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (const auto root = SwitchValue(args, "registryroot"))
        SetRegistryRoot(*root);
    const bool silent = HasSwitch(args, "SILENT");
    if (HasSwitch(args, "INSTALL"))
        return Install(silent);
    if (HasSwitch(args, "UNINSTALL"))
        return Uninstall(silent);
    return Serve();
}

int TService::Install(bool silent) {
    try {
        const std::string key = ServiceRegistryKey(FAttributes.Name);
        TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (registry.KeyExists(key))
            throw EServiceError(ServiceErrorText(ERROR_SERVICE_EXISTS));
        if (!registry.OpenKey(key, true))
            throw EServiceError(ServiceErrorText(ERROR_ACCESS_DENIED) + " (registry \"" +
                                RegistryRoot() + "\")");
        const std::string imagePath = InstalledCommandLine();
        try {
            registry.WriteString("DisplayName", FAttributes.DisplayName);
            registry.WriteInteger("Type", SERVICE_WIN32_OWN_PROCESS |
                                              (FAttributes.Interactive ? SERVICE_INTERACTIVE_PROCESS
                                                                       : 0));
            registry.WriteInteger("Start", FAttributes.StartType);
            registry.WriteInteger("ErrorControl", SERVICE_ERROR_NORMAL);
            registry.WriteString("ObjectName", "LocalSystem");
            if (!FAttributes.Description.empty())
                registry.WriteString("Description", FAttributes.Description);
            // Written last: a service counts as installed once it has an image path.
            registry.WriteString("ImagePath", imagePath);
            Report(silent, false, InstallSystemdUnit(FAttributes, imagePath));
        } catch (...) {
            registry.CloseKey();
            registry.DeleteKey(key);
            throw;
        }
        registry.CloseKey();
        ServiceAfterInstall();
        Report(silent, false, "Service installed successfully");
        return 0;
    } catch (const std::exception &e) {
        Report(silent, true,
               "Service \"" + FAttributes.Name + "\" failed to install with error: \"" + e.what() +
                   "\"");
        return 1;
    }
}

int TService::Uninstall(bool silent) {
    try {
        const std::string key = ServiceRegistryKey(FAttributes.Name);
        TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (!registry.KeyExists(key))
            throw EServiceError(ServiceErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
        ServiceBeforeUninstall();
        Report(silent, false, RemoveSystemdUnit(FAttributes));
        if (!registry.DeleteKey(key))
            throw EServiceError(ServiceErrorText(ERROR_ACCESS_DENIED) + " (registry \"" +
                                RegistryRoot() + "\")");
        ServiceAfterUninstall();
        Report(silent, false, "Service uninstalled successfully");
        return 0;
    } catch (const std::exception &e) {
        Report(silent, true,
               "Service \"" + FAttributes.Name + "\" failed to uninstall with error: \"" +
                   e.what() + "\"");
        return 1;
    }
}
