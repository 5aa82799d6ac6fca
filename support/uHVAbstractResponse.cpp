/*
 * Serialises and reads the support service's answer. It reuses the request base's envelope, decoys
 * and cipher, but uses a RESPONSE root and adds Content, ResponseType and an optional
 * ResponseText. SetAsString first runs the base reading, which only logs failures, then parses the
 * text again so that a bad text throws.
 */
#include "uHVAbstractResponse.h"

#include "uHVCrypto.h"
#include "uHVDateTime.h"

std::string ResponseTypeName(TResponseType AType) {
    switch (AType) {
    case rsUndefined:
        return "rsUndefined";
    case rsSuccess:
        return "rsSuccess";
    }
    return "";
}

std::optional<TResponseType> ResponseTypeFromName(std::string_view AName) {
    for (const TResponseType t : {rsUndefined, rsSuccess})
        if (ResponseTypeName(t) == AName)
            return t;
    return std::nullopt;
}

// With a null ARequest, the fields keep their member defaults, and ResponseNo stays 0 rather than
// 400.
TAbstractResponse::TAbstractResponse(const TAbstractRequest *ARequest) {
    if (ARequest)
        AssignFromRequest(ARequest);
}

// The fields are cleared first, so a null ARequest leaves them empty. FContent and FResponseType
// are not touched.
void TAbstractResponse::AssignFromRequest(const TAbstractRequest *ARequest) {
    FClientID.clear();
    FHardwareSignature.clear();
    FRequestType = rqUndefined;
    if (ARequest) {
        FClientID = ARequest->ClientID();
        FHardwareSignature = ARequest->HardwareSignature();
        FRequestType = ARequest->RequestType();
    }
    FResponseNo = 400;
    FResponseText.clear();
}

// WritePropertiesToXML is not called, and the text is not trimmed before encryption, unlike in a
// request. A decoy follows the ResponseType element whether or not ResponseText is written.
std::string TAbstractResponse::GetAsString() {
    FTimestamp = FormatDateTime("yyyymmddhhnnsszzz", Now());
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("RESPONSE");
    if (!root || !root.append_attribute("RequestType").set_value(
                     RequestTypeName(FRequestType).c_str()))
        throw EEnvelopeError("Cannot create the RESPONSE element");
    AddDecoyElement(root);
    AppendTextElement(root, "HardwareSignature", FHardwareSignature);
    AddDecoyElement(root);
    AppendTextElement(root, "ClientID", FClientID);
    AddDecoyElement(root);
    AppendTextElement(root, "Content", FContent);
    AddDecoyElement(root);
    AppendTextElement(root, "Timestamp", FTimestamp);
    AddDecoyElement(root);
    AppendTextElement(root, "ResponseType", ResponseTypeName(FResponseType));
    if (!FResponseText.empty())
        AppendTextElement(root, "ResponseText", FResponseText);
    AddDecoyElement(root);
    TCrypt crypt(EnvelopeKey);
    return crypt.EncStr(DocumentText(doc));
}

// For a valid text, the base call already reaches this class's ReadPropertiesFromXML through
// virtual dispatch. The second load is what turns a bad text into EEnvelopeError or ECryptError.
void TAbstractResponse::SetAsString(const std::string &AValue) {
    TAbstractRequest::SetAsString(AValue);
    pugi::xml_document doc;
    std::string step;
    LoadEnvelope(AValue, doc, step);
    const pugi::xml_node root = FindChildNode(doc, "RESPONSE");
    if (!root)
        throw EEnvelopeError("The answer has no RESPONSE element");
    ReadPropertiesFromXML(root);
}

// Unlike the request readers, every field is assigned here, so an absent element empties its
// field.
void TAbstractResponse::ReadPropertiesFromXML(pugi::xml_node ANode) {
    FResponseText = ChildNodeText(ANode, "ResponseText", "");
    FContent = ChildNodeText(ANode, "Content", "");
    // A missing or unknown name reads as rsUndefined. For example, "RSSUCCESS" does not match,
    // because case counts.
    FResponseType =
        ResponseTypeFromName(ChildNodeText(ANode, "ResponseType", "")).value_or(rsUndefined);
    FHardwareSignature = ChildNodeText(ANode, "HardwareSignature", "");
}
