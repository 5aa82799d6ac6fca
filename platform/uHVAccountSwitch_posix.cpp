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

// The owner of the folder `dir` walked to without a link others could have
// planted; std::nullopt when it cannot be reached.
std::optional<uid_t> FolderOwner(const std::string &dir) {
    try {
        const TSafeFolder folder = OpenFolderSafely(dir);
        struct stat st {};
        if (::fstat(folder.Handle(), &st) == 0)
            return st.st_uid;
    } catch (const EFileStoreError &) {
    }
    return std::nullopt;
}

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

TAccountSwitchResult BecomeInstallationAccount(const std::string &settingsFile) {
    TAccountSwitchResult result;
    if (::geteuid() != 0 && ::getuid() != 0)
        return result;
    std::optional<uid_t> owner = FolderOwner(RegistryRoot());
    if (!owner || *owner == 0)
        owner = SettingsFolderOwner(settingsFile);
    if (!owner || *owner == 0)
        return result; // an installation of root's
    std::string failure;
    const std::optional<TServiceAccount> account = AccountOfUid(*owner, failure);
    if (!account) {
        result.Failure = "root does not act in an installation another account keeps, and that "
                         "account cannot be taken: " + failure;
        return result;
    }
    if (::setgroups(account->Groups.size(), account->Groups.data()) != 0 ||
        ::setresgid(account->Gid, account->Gid, account->Gid) != 0 ||
        ::setresuid(account->Uid, account->Uid, account->Uid) != 0) {
        result.Failure = "root could not become the installation's account " + account->Name + ": " +
                         SysErrorMessage(errno);
        return result;
    }
    uid_t ruid = 0, euid = 0, suid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != account->Uid || euid != account->Uid ||
        suid != account->Uid || ::setuid(0) == 0) {
        result.Failure = "root could not give up its rights for the account " + account->Name;
        return result;
    }
    // The process is now the account's alone, as one the account started.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    ::setenv("HOME", account->Home.c_str(), 1);
    ::setenv("USER", account->Name.c_str(), 1);
    ::setenv("LOGNAME", account->Name.c_str(), 1);
    ::setenv("SHELL", account->Shell.empty() ? "/bin/sh" : account->Shell.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR"); // root's, which the account may not use
    result.Switched = true;
    result.Note = "Started by root in an installation of the account " + account->Name + " (uid " +
                  std::to_string(account->Uid) + "): running as that account";
    GNote = result.Note;
    return result;
}

const std::string &AccountSwitchNote() { return GNote; }
