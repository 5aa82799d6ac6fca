// Real servers for the secure transports, each started with its own
// configuration on a free port of 127.0.0.1 and stopped when the object goes
// away:
//   TestCertificates  a CA and server certificates made with openssl;
//   VsftpdServer      /usr/sbin/vsftpd with TLS, explicit or implicit;
//   SshdServer        /usr/sbin/sshd with its own host key and internal-sftp.
// Both servers log in a SystemAccount, so they need root (as does the
// account); tests check SystemAccount::CanCreate() and skip without it.
//
// Not thread-safe; one test thread owns each object.
#pragma once

#include "ChildProcess.h"
#include "SystemAccount.h"
#include "TempDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// A test CA and two server certificates signed by it: one that names
// 127.0.0.1 (and localhost), one that names only another host.
class TestCertificates {
public:
    TestCertificates() {
        Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", File("ca.key"), "-out",
             CA(), "-days", "2", "-subj", "/CN=Varnel Test CA"});
        MakeServer("good", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        MakeServer("other", "subjectAltName=DNS:other.example");
    }

    // The CA certificate (PEM).
    std::string CA() const { return FDir.File("ca.pem"); }
    // Certificate and key of the server that names 127.0.0.1.
    std::string GoodCert() const { return FDir.File("good.pem"); }
    std::string GoodKey() const { return FDir.File("good.key"); }
    // Certificate and key of a server that names other.example only.
    std::string OtherCert() const { return FDir.File("other.pem"); }
    std::string OtherKey() const { return FDir.File("other.key"); }

private:
    std::string File(const std::string &AName) const { return FDir.File(AName); }

    void Run(std::vector<std::string> AArgs) const {
        AArgs.insert(AArgs.begin(), "/usr/bin/openssl");
        if (RunCommand(AArgs, "", File("openssl.log")) != 0)
            throw std::runtime_error("openssl " + AArgs[1] + " failed: " +
                                     ReadWholeFile(File("openssl.log")));
    }

    void MakeServer(const std::string &AName, const std::string &AExtension) const {
        WriteWholeFile(File(AName + ".ext"), AExtension + "\n");
        Run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", File(AName + ".key"), "-out",
             File(AName + ".csr"), "-subj", "/CN=" + AName + " test server"});
        Run({"x509", "-req", "-in", File(AName + ".csr"), "-CA", CA(), "-CAkey", File("ca.key"),
             "-CAcreateserial", "-out", File(AName + ".pem"), "-days", "2", "-extfile",
             File(AName + ".ext")});
    }

    TempDir FDir;
};

// vsftpd serving one system account over TLS: explicit (AUTH TLS on the
// plain port) or implicit (TLS from the first byte), with TLS required for
// the login and for data; or plain FTP when no certificate is given. ASCII
// uploads are stored with LF, and every command is written to a protocol
// log. AExtra holds further lines of vsftpd.conf (for example
// "cmds_denied=RNFR,RNTO\n").
class VsftpdServer {
public:
    VsftpdServer(bool AImplicit, const std::string &ACert, const std::string &AKey,
                 const std::string &AExtra = "")
        : FPort(FreeLoopbackPort()) {
        // vsftpd insists on an empty, root-owned folder for its sandbox.
        std::filesystem::create_directories("/var/run/vsftpd/empty");
        std::ostringstream conf;
        conf << "listen=YES\n"
                "listen_ipv6=NO\n"
                "listen_address=127.0.0.1\n"
                "listen_port="
             << FPort
             << "\n"
                "background=NO\n"
                "anonymous_enable=NO\n"
                "local_enable=YES\n"
                "write_enable=YES\n"
                "local_umask=022\n"
                "ascii_upload_enable=YES\n"
                "seccomp_sandbox=NO\n"
                "secure_chroot_dir=/var/run/vsftpd/empty\n"
                "pam_service_name=vsftpd\n"
                "connect_from_port_20=NO\n"
                "pasv_enable=YES\n"
                "pasv_address=127.0.0.1\n";
        if (ACert.empty()) {
            conf << "ssl_enable=NO\n";
        } else {
            conf << "ssl_enable=YES\n"
                    "allow_anon_ssl=NO\n"
                    "force_local_logins_ssl=YES\n"
                    "force_local_data_ssl=YES\n"
                    "ssl_ciphers=HIGH\n"
                 << "implicit_ssl=" << (AImplicit ? "YES" : "NO") << "\n"
                 << "rsa_cert_file=" << ACert << "\n"
                 << "rsa_private_key_file=" << AKey << "\n";
        }
        conf << "xferlog_enable=YES\n"
                "xferlog_std_format=NO\n"
                "log_ftp_protocol=YES\n"
                "vsftpd_log_file="
             << FDir.File("vsftpd.log") << "\n"
             << AExtra;
        WriteWholeFile(FDir.File("vsftpd.conf"), conf.str());
        chmod(FDir.File("vsftpd.conf").c_str(), 0600);
        FProcess = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/vsftpd", FDir.File("vsftpd.conf")},
            FDir.File("output.log"), FPort);
    }

    int Port() const { return FPort; }

    // The commands vsftpd received, in order ("USER x", "PASS <password>"
    // as vsftpd writes it, ...).
    std::vector<std::string> Commands() const {
        std::vector<std::string> result;
        std::istringstream in(ReadWholeFile(FDir.File("vsftpd.log")));
        const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(mark);
            if (at == std::string::npos)
                continue;
            std::string command = line.substr(at + mark.size());
            if (!command.empty() && command.back() == '"')
                command.pop_back();
            result.push_back(command);
        }
        return result;
    }

private:
    TempDir FDir;
    int FPort;
    std::unique_ptr<ChildProcess> FProcess;
};

// sshd with its own ed25519 host key, password logins for one account and
// the built-in SFTP server; ASftpOptions are added to its command line (for
// example "-P rename,posix-rename" to refuse renames).
class SshdServer {
public:
    explicit SshdServer(const std::string &AUser, const std::string &ASftpOptions = "")
        : FPort(FreeLoopbackPort()) {
        // The privilege-separation folder sshd requires; made only when
        // missing, and removed again then.
        if (!std::filesystem::exists("/run/sshd")) {
            std::filesystem::create_directories("/run/sshd");
            chmod("/run/sshd", 0755);
            FMadeRunDir = true;
        }
        if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                        "varnel-test", "-f", HostKey()}) != 0)
            throw std::runtime_error("ssh-keygen failed");
        std::ostringstream conf;
        conf << "Port " << FPort << "\n"
             << "ListenAddress 127.0.0.1\n"
             << "HostKey " << HostKey() << "\n"
             << "PidFile none\n"
                "PasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\n"
                "AuthorizedKeysFile none\n"
                "PermitRootLogin no\n"
                "UsePAM yes\n"
                "StrictModes no\n"
                "AllowUsers "
             << AUser
             << "\n"
                "Subsystem sftp internal-sftp "
             << ASftpOptions
             << "\n"
                "LogLevel VERBOSE\n";
        WriteWholeFile(FDir.File("sshd_config"), conf.str());
        FProcess = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", FDir.File("sshd_config")},
            FDir.File("sshd.log"), FPort);
    }
    ~SshdServer() {
        FProcess.reset();
        if (FMadeRunDir) {
            std::error_code ec;
            std::filesystem::remove_all("/run/sshd", ec);
        }
    }
    SshdServer(const SshdServer &) = delete;
    SshdServer &operator=(const SshdServer &) = delete;

    int Port() const { return FPort; }
    std::string HostKey() const { return FDir.File("host_key"); }
    // The public key line "ssh-ed25519 AAAA... varnel-test".
    std::string PublicKeyLine() const {
        std::string line = ReadWholeFile(HostKey() + ".pub");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }
    // The host key's fingerprint as ssh-keygen shows it ("SHA256:...").
    std::string Fingerprint() const {
        RunCommand({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", HostKey() + ".pub"}, "",
                   FDir.File("fingerprint.txt"));
        std::istringstream in(ReadWholeFile(FDir.File("fingerprint.txt")));
        std::string bits, fingerprint;
        in >> bits >> fingerprint;
        return fingerprint;
    }
    std::string Log() const { return ReadWholeFile(FDir.File("sshd.log")); }

private:
    TempDir FDir;
    int FPort;
    bool FMadeRunDir = false;
    std::unique_ptr<ChildProcess> FProcess;
};
