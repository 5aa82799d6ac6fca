/*
 * Reads and records the SSH host key of an SFTP server, and names the files that hold trust in
 * servers. TrustFTPHostKey parses the setting and opens known_hosts through SafeFTPFileName, so
 * curl reads the same file the link leads to. curl then connects only as far as the host key
 * check, where CaptureKey copies the offered key and rejects it, so no login follows. The captured
 * blob gives the key type and fingerprint. Unless curl matched it to the recorded key,
 * RecordKnownHost rewrites known_hosts with one line for that host and keeps the other lines.
 */
#include "uFTPHostKey.h"

#include "uHVFileStore.h"
#include "uHVGeneral.h"

#include <algorithm>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>

#include <cstring>
#include <sstream>

namespace {

// Standard base64 with '=' padding. EVP_EncodeBlock writes 4 characters for each started group of
// 3 bytes, plus a NUL, hence the extra byte that the resize cuts off. A 32-byte digest gives 11
// groups, a 45-byte buffer and n = 44.
std::string Base64(const std::string &ABytes) {
    std::string out(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(ABytes.data()),
                                  static_cast<int>(ABytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The name field of a known_hosts line for this host and port.
std::string KnownHostName(const std::string &AHost, int APort) {
    // Port 22 uses the bare host and any other port the bracket form: host srv on port 2222 gives
    // "[srv]:2222".
    return APort == 22 ? AHost : "[" + AHost + "]:" + std::to_string(APort);
}

// True when the line's comma-separated name field names exactly AName.
bool LineNames(const std::string &ALine, const std::string &AName) {
    // Lines starting with '#' (comments), '|' (hashed names) or '@' (markers), and lines with no
    // blank, never match, so RecordKnownHost keeps them. Names are compared exactly, letter case
    // included.
    const std::size_t end = ALine.find_first_of(" \t");
    if (end == std::string::npos || ALine.empty() || ALine[0] == '#' || ALine[0] == '|' ||
        ALine[0] == '@')
        return false;
    std::istringstream names(ALine.substr(0, end));
    for (std::string name; std::getline(names, name, ',');)
        if (name == AName)
            return true;
    return false;
}

// known_hosts is read whole before a key is added; a larger file is refused.
constexpr std::size_t KnownHostsMaxBytes = std::size_t(4) << 20;

// What CaptureKey saw: the server's key blob and how curl matched it against known_hosts. Seen
// stays false when no key arrived.
struct TKeyCapture {
    std::string Blob;
    curl_khmatch Match = CURLKHMATCH_MISSING;
    bool Seen = false;
};

int CaptureKey(CURL *, const curl_khkey *, const curl_khkey *AFound, curl_khmatch AMatch,
               void *AUser) {
    auto *capture = static_cast<TKeyCapture *>(AUser);
    if (AFound && AFound->key) {
        // A zero length falls back to strlen.
        capture->Blob.assign(AFound->key,
                             AFound->len ? AFound->len : std::strlen(AFound->key));
        capture->Match = AMatch;
        capture->Seen = true;
    }
    // The key is only read here: nothing goes further, no password is sent.
    return CURLKHSTAT_REJECT;
}

} // namespace

std::string FTPCAFilePath() {
    return ExeDir() + "ftp-ca.pem";
}

std::string SafeFTPFileName(const std::string &APath, std::optional<TSafeFile> &AHolder) {
    try {
        AHolder = TSafeFile::OpenIfExists(APath, O_RDONLY);
    } catch (const EFileStoreError &e) {
        throw EFTPError(TFTPFailure::ffOther, e.what());
    }
    return AHolder ? "/proc/self/fd/" + std::to_string(AHolder->Handle()) : APath;
}

std::string KnownHostsPath() {
    return ExeDir() + "known_hosts";
}

std::string SSHKeyTypeName(const std::string &ABlob) {
    if (ABlob.size() < 4)
        return "unknown";
    const auto *p = reinterpret_cast<const unsigned char *>(ABlob.data());
    // An SSH key blob starts with a 4-byte big-endian length followed by the type name: 00 00 00
    // 0B and then "ssh-ed25519" gives len 11 and returns those 11 bytes. A length of 0, one above
    // 64, or one that runs past the blob's end gives "unknown".
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                            (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (len == 0 || len > 64 || ABlob.size() < 4 + len)
        return "unknown";
    return ABlob.substr(4, len);
}

std::string SSHKeyFingerprint(const std::string &ABlob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(ABlob.data()), ABlob.size(), digest);
    std::string text = Base64(std::string(reinterpret_cast<char *>(digest), sizeof digest));
    // A 32-byte digest encodes to 43 characters plus one '='. OpenSSH shows it without the
    // padding.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

void RecordKnownHost(const std::string &AKnownHosts, const std::string &AHost, int APort,
                     const std::string &ABlob) {
    const std::string name = KnownHostName(AHost, APort);
    try {
        std::string kept;
        // A missing file starts empty, and one larger than KnownHostsMaxBytes is refused. Every
        // kept line ends in a newline, even a last line that had none.
        if (const auto text = ReadSafeFileIfExists(AKnownHosts, KnownHostsMaxBytes)) {
            std::istringstream lines(*text);
            for (std::string line; std::getline(lines, line);)
                if (!LineNames(line, name))
                    kept += line + "\n";
        }
        // The new line goes last, after the lines for this name are dropped, so the file holds one
        // plain line for the name.
        kept += name + " " + SSHKeyTypeName(ABlob) + " " + Base64(ABlob) + "\n";
        ReplaceFileAtomically(AKnownHosts, kept, 0640);
    } catch (const EFileStoreError &e) {
        throw EFTPError(TFTPFailure::ffOther, e.what());
    }
}

TFTPHostKey TrustFTPHostKey(const std::string &AServerSetting, const TFTPTimeouts &ATimeouts) {
    const TFTPAddress address = ParseFTPHost(AServerSetting);
    if (address.Transport != TFTPTransport::ftSFTP)
        throw EFTPError(TFTPFailure::ffHost, "the FTP server setting \"" + AServerSetting +
                                                 "\" does not use SFTP (sftp://host[:port]); "
                                                 "only SSH host keys are recorded");
    TFTPHostKey result;
    // The file the package's link names, when the link may be followed; a
    // link that may not is refused here, before any connection.
    result.File = SafeFileTarget(KnownHostsPath());
    std::optional<TSafeFile> knownHosts;
    // knownHosts must stay open until curl_easy_perform returns, because knownHostsName is its
    // /proc/self/fd name.
    const std::string knownHostsName = SafeFTPFileName(result.File, knownHosts);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    if (!curl)
        throw EFTPError(TFTPFailure::ffOther, "no curl handle could be made");
    TKeyCapture capture;
    char errors[CURL_ERROR_SIZE] = {};
    const std::string url = "sftp://" + FTPHostPortText(address) + "/~/";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "sftp");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // No transfer is asked for; the rejected key check ends the session in any case.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    // At least 1 ms, since 0 would make curl use its built-in default.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, ATimeouts.Connect.count())));
    curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, knownHostsName.c_str());
    curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &CaptureKey);
    curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, &capture);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    // rc reports a failure even when the key was read, because CaptureKey rejects it; only Seen
    // tells whether a key arrived.
    if (!capture.Seen)
        throw EFTPError(rc == CURLE_OPERATION_TIMEDOUT ? TFTPFailure::ffTimeout
                                                       : TFTPFailure::ffConnect,
                        "reading the SSH host key of " + FTPHostPortText(address) +
                            " failed: " + curl_easy_strerror(rc) +
                            (*errors ? std::string(" (") + errors + ")" : std::string()));
    result.KeyType = SSHKeyTypeName(capture.Blob);
    result.Fingerprint = SSHKeyFingerprint(capture.Blob);
    // CURLKHMATCH_MISSING counts as neither known nor replaced, and the key is still recorded.
    result.WasKnown = capture.Match == CURLKHMATCH_OK;
    result.Replaced = capture.Match == CURLKHMATCH_MISMATCH;
    if (!result.WasKnown)
        RecordKnownHost(result.File, address.Host, address.Port, capture.Blob);
    return result;
}
