/*
 * Sends log events to the support service over HTTP. Endpoint and timeout settings are
 * process-wide and read under GSettingsLock. MachineIdentifier derives a stable hardware signature
 * once. TSupportNotifier::Log fills a TLogRequest, posts its envelope with PostToSupport
 * (libcurl), reads the answer as a TAbstractResponse and logs the outcome, catching every
 * exception. The Alert, Info, Warning, Error and Exc methods only choose the log type and level.
 */
#include "uHVNotifySupport.h"

#include "uHVAbstractResponse.h"
#include "uHVCodePage.h"
#include "uHVCrypto.h"
#include "uHVDateTime.h"
#include "uHVGeneral.h"
#include "uHVLogRequest.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>

namespace {

// Each request reads these settings under the lock, so changes apply to the next call.
std::mutex GSettingsLock;
std::string GHost = DefaultSupportHost;
std::string GPort = DefaultSupportPort;
long GConnectTimeoutMs = DefaultSupportConnectTimeoutMs;
long GTotalTimeoutMs = DefaultSupportTotalTimeoutMs;

// Key of the machine identifier's HMAC: makes the value ours alone, as the
// machine-id documentation asks of applications.
constexpr std::string_view MachineIdKey = "VarnelRPro9Connector machine identifier";

// A missing file gives an empty line, which the caller treats as "try the next source".
std::string FirstLineOf(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return Trim(line);
}

// The sources are tried in order: machine-id, the D-Bus copy, the host name, then a fixed text.
// HMAC-SHA256 gives 32 bytes; only the first 16 are turned into hex. An HMAC failure gives "".
std::string ComputeMachineIdentifier() {
    std::string source = FirstLineOf("/etc/machine-id");
    if (source.empty())
        source = FirstLineOf("/var/lib/dbus/machine-id");
    if (source.empty()) {
        char host[256] = {};
        // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name
        // is cut off.
        if (gethostname(host, sizeof host - 1) == 0)
            source = host;
    }
    if (source.empty())
        source = "unknown machine";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), MachineIdKey.data(), static_cast<int>(MachineIdKey.size()),
              reinterpret_cast<const unsigned char *>(source.data()), source.size(), digest,
              &length) ||
        length < 16)
        return "";
    return TDESCrypt::HexOf(std::string(reinterpret_cast<const char *>(digest), 16));
}

// curl_global_init must run before the first easy handle. call_once does it once per process.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The check comes before appending, so the collected answer never grows past
// MaxSupportAnswerBytes.
size_t CollectAnswer(char *data, size_t size, size_t count, void *user) {
    auto *answer = static_cast<std::string *>(user);
    const size_t bytes = size * count;
    // Returning less than given makes curl fail with CURLE_WRITE_ERROR.
    if (answer->size() + bytes > MaxSupportAnswerBytes)
        return 0;
    answer->append(data, bytes);
    return bytes;
}

// The one place where curl's codes become our exceptions.
[[noreturn]] void RaiseCurlError(CURLcode code, const char *detail, const std::string &url) {
    // Only CollectAnswer refuses data, and only over the size limit.
    if (code == CURLE_WRITE_ERROR)
        throw ESupportError("The answer of the support service at " + url + " exceeds " +
                            std::to_string(MaxSupportAnswerBytes) + " bytes");
    // errorText is curl's own buffer, which CURLOPT_ERRORBUFFER registers. When it is empty, the
    // generic text for the code is used.
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw ESupportError("The support service at " + url + " did not answer in time: " + text);
    throw ESupportError("Cannot reach the support service at " + url + ": " + text);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_easy_setopt is variadic, so each value must have the type the option expects. This is why
// flags are passed as 1L rather than 1.
template <typename T>
void SetOption(CURL *curl, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK)
        throw ESupportError(std::string("Cannot set up the HTTP request: ") +
                            curl_easy_strerror(code));
}

} // namespace

std::string SupportHost() {
    std::lock_guard lock(GSettingsLock);
    return GHost;
}

std::string SupportPort() {
    std::lock_guard lock(GSettingsLock);
    return GPort;
}

std::string SupportURL() {
    std::lock_guard lock(GSettingsLock);
    // Host and port are read under one lock, so the URL never mixes an old host with a new port.
    return "http://" + GHost + ":" + GPort;
}

void SetSupportEndpoint(const std::string &AHost, const std::string &APort) {
    std::lock_guard lock(GSettingsLock);
    GHost = AHost;
    GPort = APort;
}

void ResetSupportEndpoint() { SetSupportEndpoint(DefaultSupportHost, DefaultSupportPort); }

long SupportConnectTimeoutMs() {
    std::lock_guard lock(GSettingsLock);
    return GConnectTimeoutMs;
}

long SupportTotalTimeoutMs() {
    std::lock_guard lock(GSettingsLock);
    return GTotalTimeoutMs;
}

// A value of zero or less restores that timeout's default. For example, (0, 5000) uses the default
// connect timeout and a 5000 ms total.
void SetSupportTimeouts(long AConnectMs, long ATotalMs) {
    std::lock_guard lock(GSettingsLock);
    GConnectTimeoutMs = AConnectMs > 0 ? AConnectMs : DefaultSupportConnectTimeoutMs;
    GTotalTimeoutMs = ATotalMs > 0 ? ATotalMs : DefaultSupportTotalTimeoutMs;
}

std::string SupportClientID() { return ConnectorSettings.MerchantID; }

// Computed on the first call and cached for the process. An exception, like an HMAC failure,
// leaves "" cached for good.
std::string MachineIdentifier() {
    static const std::string value = [] {
        try {
            return ComputeMachineIdentifier();
        } catch (...) {
            return std::string();
        }
    }();
    return value;
}

// Each call uses its own curl handle and header list, which the unique_ptr deleters free on every
// exit path.
std::string PostToSupport(const std::string &AURL, const std::string &ABody) {
    InitCurlOnce();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw ESupportError("Cannot create an HTTP client");
    // Without "Expect:" curl would hold bodies over 1 KiB back for a
    // "100 Continue" that simple servers never send.
    CurlList headers(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
    if (!headers)
        throw ESupportError("Cannot set up the HTTP request headers");
    std::string answer;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL *c = curl.get();
    SetOption(c, CURLOPT_URL, AURL.c_str());
    // Only plain HTTP is allowed, and the proxy is set to empty so no proxy is used.
    SetOption(c, CURLOPT_PROTOCOLS_STR, "http");
    // The system reads no environment variables: no proxy from http_proxy.
    SetOption(c, CURLOPT_PROXY, "");
    SetOption(c, CURLOPT_NOSIGNAL, 1L);
    SetOption(c, CURLOPT_CONNECTTIMEOUT_MS, SupportConnectTimeoutMs());
    SetOption(c, CURLOPT_TIMEOUT_MS, SupportTotalTimeoutMs());
    SetOption(c, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS. ABody must stay alive until curl_easy_perform returns, and it
    // does, since it is this function's parameter.
    SetOption(c, CURLOPT_POSTFIELDS, ABody.data());
    SetOption(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody.size()));
    SetOption(c, CURLOPT_HTTPHEADER, headers.get());
    SetOption(c, CURLOPT_WRITEFUNCTION, &CollectAnswer);
    SetOption(c, CURLOPT_WRITEDATA, &answer);
    SetOption(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK)
        RaiseCurlError(code, errorText, AURL);
    long status = 0;
    // Checked only after the transfer succeeded. Any status outside 200-299 becomes
    // ESupportHTTPError.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw ESupportHTTPError("The support service at " + AURL + " answered with HTTP status " +
                                std::to_string(status));
    return answer;
}

// An empty hardware signature is replaced by this machine's identifier.
TSupportNotifier::TSupportNotifier(std::string ASerialNumber, std::string AProductID,
                                   std::string AVersion, std::string ALicenseInfo,
                                   std::string AHardwareSignature)
    : FLicenseInfo(std::move(ALicenseInfo)), FHardwareSignature(std::move(AHardwareSignature)),
      FSerialNumber(std::move(ASerialNumber)), FProductID(std::move(AProductID)),
      FVersion(std::move(AVersion)) {
    if (FHardwareSignature.empty())
        FHardwareSignature = MachineIdentifier();
}

// Uses the program's fixed serial number, product and licence values, and the machine identifier.
TSupportNotifier::TSupportNotifier(std::string AVersion)
    : TSupportNotifier(SupportSerialNumber, SupportProductID, std::move(AVersion),
                       SupportLicenseInfo, "") {}

// Every failure is caught and logged, so sending a notification can never throw into the caller.
void TSupportNotifier::Log(const std::string &AClientID, int ALevel, const std::string &AMessage,
                           const std::string &ALogType, const std::string &AArea) noexcept {
    try {
        TLogRequest request;
        TAbstractResponse response;
        request.SetLicenseInfo(FLicenseInfo);
        // The qualified call sets the base class's signature, because TLogRequest hides only
        // ClientID.
        request.TAbstractRequest::SetHardwareSignature(FHardwareSignature);
        request.SetEventDatetime(FormatDateTime("mm/dd/yyyy hh:nn:ss.zzz", Now()));
        // The base ClientID stays empty: the first "ClientID" element goes
        // out empty and the second carries the client.
        request.SetClientID(AClientID);
        request.SetSerialNumber(FSerialNumber);
        request.SetProductID(FProductID);
        request.SetVersion(FVersion);
        request.SetLevel(ALevel);
        request.SetLogMessage(AMessage);
        request.SetLogType(ALogType);
        request.SetArea(AArea);
        // The envelope text is hexadecimal, the same in every code page.
        const std::string answer = PostToSupport(SupportURL(), request.GetAsString());
        if (answer.empty())
            throw ESupportError(EmptyAnswerMessage);
        // The answer is converted from the code page to UTF-8 before parsing. A bad answer throws
        // here and ends up in the catch below.
        response.SetAsString(AnsiToUtf8(answer));
        // Any type other than rsSuccess, including an unknown name, is logged as a failure with
        // the service's text.
        if (response.ResponseType() == rsSuccess)
            LogMessage(1, "Support notification sent", LogTagInfo, "");
        else
            LogError("Support notification failed: " + response.ResponseText(), "");
    } catch (const std::exception &e) {
        try {
            LogException(e, "TSupportNotifier.Log", "");
        } catch (...) {
        }
    } catch (...) {
        try {
            LogError("Unknown failure", "TSupportNotifier.Log");
        } catch (...) {
        }
    }
}

void TSupportNotifier::Alert(const std::string &AClientID, int ALevel,
                             const std::string &AMessage, const std::string &AArea) noexcept {
    Log(AClientID, ALevel, AMessage, "ALERT", AArea);
}

void TSupportNotifier::Info(const std::string &AClientID, int ALevel, const std::string &AMessage,
                            const std::string &AArea) noexcept {
    Log(AClientID, ALevel, AMessage, "INFO", AArea);
}

void TSupportNotifier::Warning(const std::string &AClientID, int ALevel,
                               const std::string &AMessage, const std::string &AArea) noexcept {
    Log(AClientID, ALevel, AMessage, "WARNING", AArea);
}

void TSupportNotifier::Error(const std::string &AClientID, const std::string &AMessage,
                             const std::string &AArea) noexcept {
    // Errors are always sent with level 0.
    Log(AClientID, 0, AMessage, "ERROR", AArea);
}

// Building the message can itself throw, for example bad_alloc. In that case nothing is sent.
void TSupportNotifier::Exc(const std::string &AClientID, const std::exception &E,
                           const std::string &AArea) noexcept {
    std::string message;
    try {
        message = ExceptionClassName(E) + ": " + E.what();
    } catch (...) {
        return;
    }
    Log(AClientID, 0, message, "EXCEPTION", AArea);
}
