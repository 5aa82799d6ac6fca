#include "uFTPHostKey.h"

#include "uHVFileStore.h"
#include "uHVGeneral.h"

#include <algorithm>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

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
    return APort == 22 ? AHost : "[" + AHost + "]:" + std::to_string(APort);
}

// True when the line's comma-separated name field names exactly AName.
bool LineNames(const std::string &ALine, const std::string &AName) {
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

void WriteAll(int AFd, const std::string &AText, const std::string &APath) {
    std::size_t done = 0;
    while (done < AText.size()) {
        const ssize_t n = write(AFd, AText.data() + done, AText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw EFTPError(TFTPFailure::ffOther,
                            "cannot write " + APath + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

struct TKeyCapture {
    std::string Blob;
    curl_khmatch Match = CURLKHMATCH_MISSING;
    bool Seen = false;
};

int CaptureKey(CURL *, const curl_khkey *, const curl_khkey *AFound, curl_khmatch AMatch,
               void *AUser) {
    auto *capture = static_cast<TKeyCapture *>(AUser);
    if (AFound && AFound->key) {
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
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

std::string KnownHostsFileToWrite(const std::string &APath) {
    struct stat st {};
    if (lstat(APath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return APath;
    // A link is followed only where nobody but root can have put it there:
    // the package's link in the program folder, into the data folder.
    const std::size_t slash = APath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : APath.substr(0, slash + 1);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || dir.st_uid != 0 || (dir.st_mode & 022) != 0)
        throw EFTPError(TFTPFailure::ffOther,
                        APath + " is a link in a folder that others than root may change; "
                                "it is not followed");
    std::vector<char> target(4096);
    const ssize_t n = readlink(APath.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        throw EFTPError(TFTPFailure::ffOther, "cannot read the link " + APath);
    const std::string to(target.data(), static_cast<std::size_t>(n));
    return to.front() == '/' ? to : folder + to;
}

void RecordKnownHost(const std::string &AKnownHosts, const std::string &AHost, int APort,
                     const std::string &ABlob) {
    const auto fail = [&AKnownHosts](const std::string &what, int err) {
        throw EFTPError(TFTPFailure::ffOther,
                        what + " " + AKnownHosts + ": " + std::strerror(err));
    };
    const std::size_t slash = AKnownHosts.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : AKnownHosts.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? AKnownHosts : AKnownHosts.substr(slash + 1);
    // Everything below goes through the folder's descriptor and never
    // follows a link: the folder may be one that others (a group) write.
    const int dirFd = open(folder.empty() ? "/" : folder.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        fail("cannot open the folder of", errno);
    std::string temp;
    int fd = -1;
    try {
        const std::string name = KnownHostName(AHost, APort);
        std::string kept;
        struct stat old {};
        bool replacing = false;
        const int in = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (in < 0 && errno != ENOENT)
            fail(errno == ELOOP ? "a link is not followed:" : "cannot read", errno);
        if (in >= 0) {
            std::string text;
            char buffer[8192];
            ssize_t n = 0;
            if (fstat(in, &old) != 0 || !S_ISREG(old.st_mode)) {
                close(in);
                fail("not a regular file:", EINVAL);
            }
            while ((n = read(in, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    text.append(buffer, static_cast<std::size_t>(n));
            close(in);
            replacing = true;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                if (!LineNames(line, name))
                    kept += line + "\n";
        }
        kept += name + " " + SSHKeyTypeName(ABlob) + " " + Base64(ABlob) + "\n";

        // Beside the real file, so that the rename replaces it in place.
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temp = "." + leaf + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
            fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0640);
            if (fd < 0 && errno != EEXIST)
                fail("cannot write a temporary file for", errno);
        }
        if (fd < 0)
            fail("cannot write a temporary file for", EEXIST);
        WriteAll(fd, kept, AKnownHosts);
        // The replaced file's owner (root may give it), group and mode.
        if (replacing) {
            if (fchown(fd, geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) != 0 &&
                (old.st_mode & 070) != 0)
                fail("cannot keep the group of", errno);
            if (fchmod(fd, old.st_mode & 0777) != 0)
                fail("cannot write", errno);
        }
        if (fsync(fd) != 0)
            fail("cannot write", errno);
        close(fd);
        fd = -1;
        if (renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0)
            fail("cannot replace", errno);
        temp.clear();
        fsync(dirFd);
    } catch (...) {
        if (fd >= 0)
            close(fd);
        if (!temp.empty())
            unlinkat(dirFd, temp.c_str(), 0);
        close(dirFd);
        throw;
    }
    close(dirFd);
}

TFTPHostKey TrustFTPHostKey(const std::string &AServerSetting, const TFTPTimeouts &ATimeouts) {
    const TFTPAddress address = ParseFTPHost(AServerSetting);
    if (address.Transport != TFTPTransport::ftSFTP)
        throw EFTPError(TFTPFailure::ffHost, "the FTP server setting \"" + AServerSetting +
                                                 "\" does not use SFTP (sftp://host[:port]); "
                                                 "only SSH host keys are recorded");
    TFTPHostKey result;
    result.File = KnownHostsFileToWrite(KnownHostsPath());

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
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, ATimeouts.Connect.count())));
    std::optional<TSafeFile> knownHosts;
    const std::string knownHostsName = SafeFTPFileName(result.File, knownHosts);
    curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, knownHostsName.c_str());
    curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &CaptureKey);
    curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, &capture);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    if (!capture.Seen)
        throw EFTPError(rc == CURLE_OPERATION_TIMEDOUT ? TFTPFailure::ffTimeout
                                                       : TFTPFailure::ffConnect,
                        "reading the SSH host key of " + FTPHostPortText(address) +
                            " failed: " + curl_easy_strerror(rc) +
                            (*errors ? std::string(" (") + errors + ")" : std::string()));
    result.KeyType = SSHKeyTypeName(capture.Blob);
    result.Fingerprint = SSHKeyFingerprint(capture.Blob);
    result.WasKnown = capture.Match == CURLKHMATCH_OK;
    result.Replaced = capture.Match == CURLKHMATCH_MISMATCH;
    if (!result.WasKnown)
        RecordKnownHost(result.File, address.Host, address.Port, capture.Blob);
    return result;
}
