#include "uHVHttpGet.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct TCurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// Keeps the status line of the last response (a server may send interim
// "100 Continue" lines first).
std::size_t OnHeader(char *data, std::size_t size, std::size_t count, void *user) {
    const std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0)
        *static_cast<std::string *>(user) = line;
    return n;
}

std::size_t DropBody(char *, std::size_t size, std::size_t count, void *) {
    return size * count;
}

// The one place where curl's codes become our exception.
void Check(CURLcode code, const char *errorBuffer) {
    if (code != CURLE_OK)
        throw EHTTPError(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
}

} // namespace

THTTPAnswer HttpGet(const std::string &AURL, long AConnectTimeoutMs, long ATotalTimeoutMs) {
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw EHTTPError("Cannot create an HTTP client");
    char errorBuffer[CURL_ERROR_SIZE] = {};
    THTTPAnswer answer;
    CURL *c = curl.get();
    Check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_URL, AURL.c_str()), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, AConnectTimeoutMs), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ATotalTimeoutMs), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.StatusText), errorBuffer);
    Check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DropBody), errorBuffer);
    Check(curl_easy_perform(c), errorBuffer);
    Check(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.StatusCode), errorBuffer);
    if (answer.StatusCode < 200 || answer.StatusCode > 299)
        throw EHTTPError(answer.StatusText.empty()
                             ? "HTTP status " + std::to_string(answer.StatusCode)
                             : answer.StatusText);
    return answer;
}
