/*
 * Builds FTP-over-TLS sessions on the plain session. Configure adds TLS settings to the plain
 * ones, and when ftp-ca.pem exists, SSLContext loads it into curl's certificate store during the
 * handshake. Failures are explained by the plain rules first, then by the certificate checks.
 */
#include "uFTPOverTLS.h"

#include "uFTPHostKey.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>


#include <cstring>

TFTPOverTLSSession::TFTPOverTLSSession(TFTPSessionSetup ASetup)
    : TFTPPlainSession(std::move(ASetup)) {}

bool TFTPOverTLSSession::Implicit() const {
    return Address().Transport == TFTPTransport::ftImplicitTLS;
}

const char *TFTPOverTLSSession::Protocol() const {
    return Implicit() ? "ftps" : "ftp";
}

std::string TFTPOverTLSSession::BaseURL() const {
    return (Implicit() ? "ftps://" : "ftp://") + FTPHostPortText(Address()) + "/";
}

bool TFTPOverTLSSession::AnnouncesHost() const {
    return !Implicit();
}

void TFTPOverTLSSession::Configure(CURL *ACurl) {
    TFTPPlainSession::Configure(ACurl);
    // nullptr turns off the active mode that the plain Configure set, so data goes passive.
    // SKIP_PASV_IP then connects to the control connection's address.
    curl_easy_setopt(ACurl, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(ACurl, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // TLS is required on both control and data, with AUTH TLS asked first. VERIFYHOST 2 requires
    // the certificate to name the host.
    curl_easy_setopt(ACurl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(ACurl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    curl_easy_setopt(ACurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(ACurl, CURLOPT_SSL_VERIFYHOST, 2L);
    // FCAFile keeps the /proc name for SSLContext, valid while FCAHolder stays open. Without the
    // file, only the system's certificates count.
    if (const std::string name = SafeFTPFileName(FTPCAFilePath(), FCAHolder); FCAHolder) {
        FCAFile = name;
        curl_easy_setopt(ACurl, CURLOPT_SSL_CTX_FUNCTION, &TFTPOverTLSSession::SSLContext);
        curl_easy_setopt(ACurl, CURLOPT_SSL_CTX_DATA, this);
    }
}

CURLcode TFTPOverTLSSession::SSLContext(CURL *, void *ASSLContext, void *AUser) {
    auto *session = static_cast<TFTPOverTLSSession *>(AUser);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ASSLContext));
    // Cleared so that the last queued error belongs to this load. A failure here makes curl abort
    // the handshake, and FTrustProblem records why.
    ERR_clear_error();
    if (!store || X509_STORE_load_locations(store, session->FCAFile.c_str(), nullptr) != 1) {
        char reason[256] = "no certificate found";
        if (const unsigned long err = ERR_peek_last_error())
            ERR_error_string_n(err, reason, sizeof reason);
        ERR_clear_error();
        session->FTrustProblem = FTPCAFilePath() + " cannot be used: " + reason;
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

std::string TFTPOverTLSSession::Explanation(CURLcode ACode) const {
    if (std::string ours = TFTPPlainSession::Explanation(ACode); !ours.empty())
        return ours;
    if (ACode != CURLE_PEER_FAILED_VERIFICATION)
        return "";
    // A name mismatch is told apart from other failures only by the wording in curl's error
    // buffer.
    if (std::strstr(ErrorBuffer(), "subject name") || std::strstr(ErrorBuffer(), "common name"))
        return "the server's TLS certificate does not name the host " + Address().Host +
               "; use the host name that the certificate names";
    return "the server's TLS certificate is not trusted; if you trust its issuer, add the "
           "issuer's certificate (PEM) to " +
           FTPCAFilePath();
}
