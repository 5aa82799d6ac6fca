// The support service's answer to a request. Its document:
//
//   <RESPONSE RequestType="..">~<HardwareSignature/>~<ClientID/>~<Content/>~
//     <Timestamp/>~<ResponseType>rsSuccess</ResponseType>
//     [<ResponseText>..</ResponseText> when not empty]~</RESPONSE>
//
// ("~" is a decoy element), encrypted like a request but not trimmed before
// encryption. This program only reads answers; GetAsString exists for the
// service side and for tests.
#pragma once

#include "uHVAbstractRequest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Outcomes. Only rsSuccess means success; a name the program does not know
// reads as rsUndefined.
enum TResponseType : std::uint8_t {
    rsUndefined = 0,
    rsSuccess = 1,
};

std::string ResponseTypeName(TResponseType AType);
std::optional<TResponseType> ResponseTypeFromName(std::string_view AName);

class TAbstractResponse : public TAbstractRequest {
public:
    // A fresh response; with ARequest, AssignFromRequest(ARequest) too.
    explicit TAbstractResponse(const TAbstractRequest *ARequest = nullptr);

    // Empties ClientID, HardwareSignature and RequestType, copies them from
    // ARequest when given, sets ResponseNo to 400 and empties ResponseText.
    void AssignFromRequest(const TAbstractRequest *ARequest);

    // Builds and encrypts the response document (see the unit comment).
    std::string GetAsString() override;
    // Reads an answer. First the request reading runs, whose failures are
    // only logged; then the text is decrypted and read again, and here a
    // text that does not decrypt to XML, or a document without a RESPONSE
    // element, throws (EEnvelopeError, ECryptError).
    void SetAsString(const std::string &AValue) override;

    TResponseType ResponseType() const { return FResponseType; }
    std::int32_t ResponseNo() const { return FResponseNo; }
    void SetResponseNo(std::int32_t AValue) { FResponseNo = AValue; }
    const std::string &ResponseText() const { return FResponseText; }
    void SetResponseText(const std::string &AValue) { FResponseText = AValue; }
    const std::string &Content() const { return FContent; }
    void SetContent(const std::string &AValue) { FContent = AValue; }

protected:
    // ResponseText, Content and HardwareSignature take their element's text
    // or become empty; ResponseType takes the value its element names.
    void ReadPropertiesFromXML(pugi::xml_node ANode) override;
    // A response has no elements beyond those GetAsString writes.
    void WritePropertiesToXML(pugi::xml_node) override {}

    // Not carried in the document.
    std::int32_t FResponseNo = 0;
    TResponseType FResponseType = rsUndefined;
    std::string FResponseText;
    std::string FContent;
};
