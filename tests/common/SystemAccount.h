// A real system account for servers that log in through the system
// (vsftpd, sshd): created with a unique name, a password and a home under
// /home, and removed with its home when the object goes away, also when a
// test fails half-way. Creating one needs root: check CanCreate() first and
// skip the test without it.
//
// Not thread-safe; one test thread owns the object.
#pragma once

#include "ChildProcess.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <stdexcept>
#include <string>

class SystemAccount {
public:
    static bool CanCreate() { return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0; }

    explicit SystemAccount(std::string APassword = "Pw-7kT2 mQ!x") : FPassword(std::move(APassword)) {
        static std::atomic<int> counter{0};
        FName = "vrnl" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        FHome = "/home/" + FName;
        if (RunCommand({"/usr/sbin/useradd", "-m", "-d", FHome, "-s", "/bin/sh", FName}) != 0)
            throw std::runtime_error("useradd " + FName + " failed");
        if (RunCommand({"/usr/sbin/chpasswd"}, FName + ":" + FPassword + "\n") != 0) {
            Remove();
            throw std::runtime_error("chpasswd for " + FName + " failed");
        }
    }
    ~SystemAccount() { Remove(); }
    SystemAccount(const SystemAccount &) = delete;
    SystemAccount &operator=(const SystemAccount &) = delete;

    const std::string &Name() const { return FName; }
    const std::string &Password() const { return FPassword; }
    // The home folder, with a trailing "/".
    std::string Home() const { return FHome + "/"; }
    std::string HomeFile(const std::string &AName) const { return Home() + AName; }

    // Writes a file into the home, owned by the account.
    void WriteHomeFile(const std::string &AName, const std::string &ABytes) const {
        const std::string path = HomeFile(AName);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << ABytes;
        }
        const passwd *pw = getpwnam(FName.c_str());
        if (!pw || chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot give " + path + " to " + FName);
    }

private:
    void Remove() {
        if (!FName.empty())
            RunCommand({"/usr/sbin/userdel", "-r", "-f", FName});
        FName.clear();
    }

    std::string FName;
    std::string FHome;
    std::string FPassword;
};
