// The exception every FTP operation raises, and the kinds of failure it
// tells apart.
//
// Threads: plain values; any thread.
#pragma once

#include "uHVExceptions.h"

#include <string>

// What kind of failure an EFTPError reports.
enum class TFTPFailure {
    ffHost,     // the host setting cannot be used
    ffConnect,  // no control connection (refused, unreachable, name unknown, no greeting)
    ffLogin,    // user name or password refused
    ffTimeout,  // a connect, reply, data or server-connect wait ran out
    ffTransfer, // the upload was refused or broke off
    ffTrust,    // the server's certificate or host key is not trusted
    ffStopped,  // the stop check asked the client to give up (see TVarnelFTP)
    ffOther,
};

// An FTP operation failed. The message says what was attempted, what went
// wrong and, when there was one, the server's last reply; it never holds
// the password.
class EFTPError : public Exception {
public:
    EFTPError(TFTPFailure AFailure, const std::string &AMessage, int ACurlCode = 0)
        : Exception(AMessage), FFailure(AFailure), FCurlCode(ACurlCode) {}
    TFTPFailure Failure() const { return FFailure; }
    // The libcurl result code, or 0 when the failure did not come from curl.
    int CurlCode() const { return FCurlCode; }

private:
    TFTPFailure FFailure;
    int FCurlCode;
};
