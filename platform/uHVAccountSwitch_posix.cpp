#include "uHVAccountSwitch.h"

#include "uHVRegistry.h"
#include "uHVSafeFile.h"
#include "uHVWinServicesUtils.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string GNote;
// The note, for a program that executes itself again after the switch.
const char *const NoteVariable = "VARNEL_ACCOUNT_SWITCHED";

// The folder that holds the settings file (after a link of the package's).
std::optional<uid_t> SettingsFolderOwner(const std::string &settingsFile) {
    try {
        const TSafeEntry entry = LocateTargetSafely(settingsFile);
        struct stat st {};
        if (::fstat(entry.Folder.Handle(), &st) == 0)
            return st.st_uid;
    } catch (const EFileStoreError &) {
    }
    return std::nullopt;
}

} // namespace

std::string BecomeInstallationAccount(const std::string &settingsFile) {
    if (::geteuid() != 0 && ::getuid() != 0)
        return {};
    std::optional<uid_t> owner = RegistryRootOwner();
    if (!owner || *owner == 0)
        owner = SettingsFolderOwner(settingsFile);
    if (!owner || *owner == 0)
        return {}; // an installation of root's
    std::string failure;
    const std::optional<TServiceAccount> account = AccountOfUid(*owner, failure);
    if (!account) {
        return "root does not act in an installation another account keeps, and that "
               "account cannot be taken: " + failure;
    }
    if (::setgroups(account->Groups.size(), account->Groups.data()) != 0 ||
        ::setresgid(account->Gid, account->Gid, account->Gid) != 0 ||
        ::setresuid(account->Uid, account->Uid, account->Uid) != 0) {
        return "root could not become the installation's account " + account->Name + ": " +
               SysErrorMessage(errno);
    }
    uid_t ruid = 0, euid = 0, suid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != account->Uid || euid != account->Uid ||
        suid != account->Uid || ::setuid(0) == 0) {
        return "root could not give up its rights for the account " + account->Name;
    }
    // The process is now the account's alone, as one the account started.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    ::setenv("HOME", account->Home.c_str(), 1);
    ::setenv("USER", account->Name.c_str(), 1);
    ::setenv("LOGNAME", account->Name.c_str(), 1);
    ::setenv("SHELL", account->Shell.empty() ? "/bin/sh" : account->Shell.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR"); // root's, which the account may not use
    GNote = "Started by root in an installation of the account " + account->Name + " (uid " +
            std::to_string(account->Uid) + "): running as that account";
    // Kept for the program started again for the environment file.
    ::setenv(NoteVariable, GNote.c_str(), 1);
    return {};
}

const std::string &AccountSwitchNote() {
    if (GNote.empty())
        if (const char *carried = std::getenv(NoteVariable))
            GNote = carried;
    return GNote;
}
