// FTP over TLS, explicit (AUTH TLS on port 21) or implicit (TLS from the
// first byte, port 990): the FTP control connection's rules (uFTPPlain) with
// control and data connections protected, in passive mode (no firewall can
// follow a PORT inside TLS; the data connection goes to the control
// connection's address whatever the server's answer names). The server's
// certificate must be trusted by the system or by FTPCAFilePath() and name
// the host. Implicit TLS names the host in the handshake and sends no HOST.
//
// Internal to ftp/. Threads: as TFTPSession.
#pragma once

#include "uFTPPlain.h"
#include "uHVSafeFile.h"

#include <optional>

class TFTPOverTLSSession : public TFTPPlainSession {
public:
    explicit TFTPOverTLSSession(TFTPSessionSetup ASetup);

protected:
    void Configure(CURL *ACurl) override;
    const char *Protocol() const override;
    std::string BaseURL() const override;
    std::string Explanation(CURLcode ACode) const override;
    bool AnnouncesHost() const override;

private:
    // Adds the certificates of ftp-ca.pem to those curl trusts already.
    static CURLcode SSLContext(CURL *, void *ASSLContext, void *AUser);
    bool Implicit() const;

    // ftp-ca.pem, held open for OpenSSL (see SafeFTPFileName).
    std::optional<TSafeFile> FCAHolder;
    std::string FCAFile;
};
