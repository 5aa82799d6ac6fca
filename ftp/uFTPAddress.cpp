#include "uFTPAddress.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

struct TScheme {
    const char *Prefix;
    const char *Name;
    TFTPTransport Transport;
    int DefaultPort;
};

constexpr TScheme Schemes[] = {
    {"ftp://", "ftp", TFTPTransport::ftPlain, 21},
    {"ftpes://", "ftpes", TFTPTransport::ftExplicitTLS, 21},
    {"ftps://", "ftps", TFTPTransport::ftImplicitTLS, 990},
    {"sftp://", "sftp", TFTPTransport::ftSFTP, 22},
};

// The scheme in front of a setting; nullptr when there is none. AUnknown is
// set for a "name://" that is not one of ours.
const TScheme *SchemeOf(const std::string &AValue, bool *AUnknown = nullptr) {
    for (const TScheme &scheme : Schemes)
        if (strncasecmp(AValue.c_str(), scheme.Prefix, std::strlen(scheme.Prefix)) == 0)
            return &scheme;
    if (AUnknown)
        *AUnknown = AValue.find("://") != std::string::npos;
    return nullptr;
}

} // namespace

TFTPAddress ParseFTPHost(const std::string &AValue) {
    auto bad = [&](const std::string &why) {
        return EFTPError(TFTPFailure::ffHost,
                         "FTP host setting \"" + AValue + "\" cannot be used: " + why);
    };
    std::string text = AValue;
    TFTPAddress result;
    bool unknownScheme = false;
    if (const TScheme *scheme = SchemeOf(text, &unknownScheme)) {
        text.erase(0, std::strlen(scheme->Prefix));
        result.Transport = scheme->Transport;
        result.Port = scheme->DefaultPort;
    } else if (unknownScheme) {
        throw bad("only ftp://, ftpes://, ftps:// and sftp:// may stand in front of the host");
    }
    while (!text.empty() && text.back() == '/')
        text.pop_back();

    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            throw bad("the \"[\" of an IPv6 address is not closed");
        result.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw bad("only \":port\" may follow an IPv6 address");
            portText = rest.substr(1);
            hasPort = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        result.Host = text; // a bare IPv6 address carries no port
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        result.Host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        hasPort = true;
    } else {
        result.Host = text;
    }

    if (result.Host.empty())
        throw bad("no host name");
    for (unsigned char c : result.Host)
        if (c <= ' ' || c == 0x7F || std::strchr("/@?#\\[]", c))
            throw bad("the host name holds a character that no host name has");
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            throw bad("the port is not a number");
        result.Port = std::stoi(portText);
        if (result.Port < 1 || result.Port > 65535)
            throw bad("the port is not between 1 and 65535");
    }
    return result;
}

std::string FTPTransportName(const std::string &AServerSetting) {
    const TScheme *scheme = SchemeOf(AServerSetting);
    return scheme ? scheme->Name : "ftp";
}

std::string FTPHostPortText(const TFTPAddress &AAddress) {
    const bool v6 = AAddress.Host.find(':') != std::string::npos;
    return (v6 ? "[" + AAddress.Host + "]" : AAddress.Host) + ":" + std::to_string(AAddress.Port);
}
