// Feeds arbitrary input to SetAsString of both envelope kinds. The first
// byte chooses how the rest is used: as the travelling (hexadecimal) text
// itself, or as the XML inside, encrypted first so that the parser sees it.
// A log request must never raise; a response may raise only our own
// envelope and cipher errors. A log request that reads values must also
// write them and read them back unchanged.
#include "uHVAbstractResponse.h"
#include "uHVCodePage.h"
#include "uHVCrypto.h"
#include "uHVLogRequest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "round trip changed %s\n", what);
        std::abort();
    }
}

// Values that the envelope cannot carry unchanged by design: text that is
// not valid UTF-8 (the 8-bit code page turns it into "?") and control
// characters other than tab and line ends (XML 1.0 has no place for them).
bool Carriable(const std::string &text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return false;
    }
    return Utf16ToUtf8(Utf8ToUtf16(text)) == text && text.find("\xEF\xBF\xBD") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string value(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        TCrypt crypt(EnvelopeKey);
        value = crypt.EncStr(AnsiToUtf8(value));
    }

    TLogRequest request;
    request.SetAsString(value); // never raises

    TAbstractResponse response;
    try {
        response.SetAsString(value);
    } catch (const EEnvelopeError &) {
    } catch (const ECryptError &) {
    }

    const std::string fields[] = {request.TAbstractRequest::ClientID(),
                                  request.HardwareSignature(),
                                  request.EventDatetime(),
                                  request.LogType(),
                                  request.LogMessage(),
                                  request.Area(),
                                  request.ClientID(),
                                  request.SerialNumber(),
                                  request.ProductID(),
                                  request.Version(),
                                  request.LicenseInfo()};
    for (const std::string &f : fields)
        if (!Carriable(f))
            return 0;
    // Reading takes the first "ClientID" for both; writing puts the base
    // one first, so a copy with equal identifiers is what must survive.
    TLogRequest again;
    request.SetClientID(request.TAbstractRequest::ClientID());
    again.SetAsString(request.GetAsString());
    Check(again.TAbstractRequest::ClientID() == request.TAbstractRequest::ClientID(), "ClientID");
    Check(again.HardwareSignature() == request.HardwareSignature(), "HardwareSignature");
    Check(again.Timestamp() == request.Timestamp(), "Timestamp");
    Check(again.EventDatetime() == request.EventDatetime(), "EventDatetime");
    Check(again.Level() == request.Level(), "Level");
    Check(again.LogType() == (request.LogType().empty() ? " INFO    " : request.LogType()),
          "LogType");
    Check(again.LogMessage() == request.LogMessage(), "LogMessage");
    Check(again.Area() == request.Area(), "Area");
    Check(again.ClientID() == request.ClientID(), "own ClientID");
    Check(again.SerialNumber() == request.SerialNumber(), "SerialNum");
    Check(again.ProductID() == request.ProductID(), "ProductID");
    Check(again.Version() == request.Version(), "Version");
    Check(again.LicenseInfo() == request.LicenseInfo(), "LicenseInfo");
    return 0;
}
