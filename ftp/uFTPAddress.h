// What the FTP server setting means: the transport, host and port it names,
// and the limits of every wait of a session.
//
// Threads: pure functions and plain values; any thread.
#pragma once

#include "uFTPError.h"

#include <chrono>
#include <string>

// How the client talks to the server (see uVarnelFTP.h).
enum class TFTPTransport { ftPlain, ftExplicitTLS, ftImplicitTLS, ftSFTP };

// Server, port and transport of an FTP host setting.
struct TFTPAddress {
    std::string Host; // name or address, IPv6 without brackets
    int Port = 21;
    TFTPTransport Transport = TFTPTransport::ftPlain;
};

// Splits a host setting: "host", "host:port", "[v6]:port", "[v6]" or a bare
// IPv6 address, with an optional scheme in front ("ftp://" plain FTP,
// "ftpes://", "ftps://", "sftp://"; any letter case) and "/" behind. The
// port is the transport's default unless given: 21, 990 for ftps, 22 for
// sftp. Throws EFTPError (ffHost) for an empty host, a port that is not a
// number from 1 to 65535, another scheme, and for characters that have no
// place in a host name (blanks, controls, "/", "@", "?", "#", "\").
TFTPAddress ParseFTPHost(const std::string &AValue);

// The transport a server setting asks for, by its scheme alone: "ftp",
// "ftpes", "ftps" or "sftp" ("ftp" for a setting without a scheme, or with
// one that is not known). Never throws; does not check the rest.
std::string FTPTransportName(const std::string &AServerSetting);

// "host:port" as the client shows it ("[v6]:port" for IPv6).
std::string FTPHostPortText(const TFTPAddress &AAddress);

// The limits of every wait. Whole seconds for Reply and Data (curl's
// resolution; a part of a second counts as a second), milliseconds for
// the others.
struct TFTPTimeouts {
    // From the start of the TCP connect to the end of the login.
    std::chrono::milliseconds Connect{60000};
    // For each reply of the server on the control connection.
    std::chrono::milliseconds Reply{60000};
    // For the server to connect back for an active-mode data connection.
    std::chrono::milliseconds Accept{10000};
    // An upload that moves no data for this long is abandoned.
    std::chrono::milliseconds Data{60000};
};
