#include "uFTPSFTP.h"

#include "uFTPHostKey.h"

#include <cstring>

namespace {

// A path as curl's SFTP commands read one: in double quotes, quotes and
// backslashes escaped, so that blanks are part of the name.
std::string Quoted(const std::string &APath) {
    std::string result = "\"";
    for (const char c : APath) {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

} // namespace

TSFTPSession::TSFTPSession(TFTPSessionSetup ASetup) : TFTPSession(std::move(ASetup)) {}

void TSFTPSession::Configure(CURL *ACurl) {
    curl_easy_setopt(ACurl, CURLOPT_SSH_AUTH_TYPES,
                     static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    FKnownHostsName = SafeFTPFileName(KnownHostsPath(), FKnownHosts);
    curl_easy_setopt(ACurl, CURLOPT_SSH_KNOWNHOSTS, FKnownHostsName.c_str());
    curl_easy_setopt(ACurl, CURLOPT_SSH_KEYFUNCTION, &TSFTPSession::HostKey);
    curl_easy_setopt(ACurl, CURLOPT_SSH_KEYDATA, this);
}

std::string TSFTPSession::BaseURL() const {
    // "/~/" is the login directory.
    return "sftp://" + FTPHostPortText(Address()) + "/~/";
}

bool TSFTPSession::StoreMayHaveLeftFile() const {
    // The file is opened (and emptied) first; a refusal to open it leaves
    // the old one alone.
    const CURLcode code = StoreResult();
    return code != CURLE_OK && code != CURLE_REMOTE_ACCESS_DENIED &&
           code != CURLE_REMOTE_FILE_NOT_FOUND && code != CURLE_LOGIN_DENIED &&
           code != CURLE_COULDNT_CONNECT && code != CURLE_PEER_FAILED_VERIFICATION;
}

bool TSFTPSession::StoreRefusedForGood() const {
    // The server refused to open the file for writing.
    return StoreResult() == CURLE_REMOTE_ACCESS_DENIED;
}

bool TSFTPSession::RefusedForGood(const EFTPError &AError) const {
    // A command that the server answered with an error status; a broken
    // connection is another curl code.
    return AError.CurlCode() == CURLE_QUOTE_ERROR;
}

bool TSFTPSession::TargetBlockedRename(const EFTPError &AError) const {
    // curl words the server's status: a generic failure (OpenSSH, target
    // exists) or a named one. Refused permission is no such case.
    const char *error = ErrorBuffer();
    return RefusedForGood(AError) &&
           (std::strstr(error, "Operation failed") || std::strstr(error, "already exists"));
}

std::vector<std::string> TSFTPSession::DeleteCommands(const std::string &ARemoteName) const {
    return {"rm " + Quoted(ARemoteName)};
}

std::vector<std::string> TSFTPSession::RenameCommands(const std::string &AFrom,
                                                      const std::string &ATo) const {
    return {"rename " + Quoted(AFrom) + " " + Quoted(ATo)};
}

int TSFTPSession::HostKey(CURL *, const curl_khkey *, const curl_khkey *AFound,
                          curl_khmatch AMatch, void *AUser) {
    auto *session = static_cast<TSFTPSession *>(AUser);
    // The SSH server has answered: as far as a greeting goes, it greeted.
    session->SetGreeted();
    if (AMatch == CURLKHMATCH_OK)
        return CURLKHSTAT_FINE;
    try {
        std::string key;
        if (AFound && AFound->key)
            key.assign(AFound->key, AFound->len ? AFound->len : std::strlen(AFound->key));
        const std::string shown = SSHKeyTypeName(key) + " key " + SSHKeyFingerprint(key);
        const std::string file = KnownHostsPath();
        if (AMatch == CURLKHMATCH_MISMATCH)
            session->FTrustProblem =
                "the server's SSH host key (" + shown + ") is NOT the one recorded for it in " +
                file +
                "; someone may be impersonating the server. If the server's key was changed on "
                "purpose, run VarnelRPro9Service -trusthost to record the new key";
        else
            session->FTrustProblem = "the server's SSH host key is not known: " + shown +
                                     ". If that is the server's key, run VarnelRPro9Service "
                                     "-trusthost to record it in " +
                                     file;
    } catch (...) {
        // The key is refused all the same; only the explanation is lost.
    }
    return CURLKHSTAT_REJECT;
}
