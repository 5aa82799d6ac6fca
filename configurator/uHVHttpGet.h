// One HTTP GET, for the configurator's connection test.
//
// Blocks the calling thread for the exchange, bounded by the time-outs.
// Any thread.
#pragma once

#include "uHVExceptions.h"

#include <string>

// The server could not be reached or did not answer in time (message: the
// transfer library's text), or answered with a status outside 200..299
// (message: the status line, for example "HTTP/1.1 404 Not Found").
class EHTTPError : public Exception {
public:
    using Exception::Exception;
};

struct THTTPAnswer {
    long StatusCode = 0;
    // The status line as the server sent it, without its line end
    // ("HTTP/1.1 200 OK").
    std::string StatusText;
};

// GETs AURL; the body is read and dropped. Redirects are not followed.
THTTPAnswer HttpGet(const std::string &AURL, long AConnectTimeoutMs, long ATotalTimeoutMs);
