// SFTP: SSH file transfer with the FTP account's user name and password.
// The server's host key must be the one recorded for it in KnownHostsPath()
// (TrustFTPHostKey records one); the bytes arrive as they are sent (CR LF),
// there is no ASCII type. "/~/" is the login directory; rm deletes a file,
// rename renames one, a request without body stats one (its size).
// OpenSSH's server (SFTP version 3) does not rename over an existing file
// ("Operation failed", TargetBlockedRename).
//
// Internal to ftp/. Threads: as TFTPSession.
#pragma once

#include "uFTPSession.h"
#include "uHVSafeFile.h"

#include <optional>

class TSFTPSession : public TFTPSession {
public:
    explicit TSFTPSession(TFTPSessionSetup ASetup);

    bool StoreMayHaveLeftFile() const override;
    bool StoreRefusedForGood() const override;
    bool RefusedForGood(const EFTPError &AError) const override;
    bool TargetBlockedRename(const EFTPError &AError) const override;

protected:
    std::vector<std::string> DeleteCommands(const std::string &ARemoteName) const override;
    std::vector<std::string> RenameCommands(const std::string &AFrom,
                                            const std::string &ATo) const override;
    void Configure(CURL *ACurl) override;
    const char *Protocol() const override { return "sftp"; }
    std::string BaseURL() const override;

private:
    // Checks the server's host key against known_hosts.
    static int HostKey(CURL *, const curl_khkey *, const curl_khkey *AFound,
                       curl_khmatch AMatch, void *AUser);

    // known_hosts, held open for curl (see SafeFTPFileName).
    std::optional<TSafeFile> FKnownHosts;
    std::string FKnownHostsName;
};
