// The encrypted XML envelope exchanged with the support service, and the
// small XML helpers every envelope uses.
//
// A request document looks like this (each "~" is a decoy element with a
// random name and random text that readers skip):
//
//   <REQUEST RequestType="rqLogRequest">~<HardwareSignature>..</HardwareSignature>~
//     <ClientID>..</ClientID>~<Timestamp>yyyymmddhhnnsszzz</Timestamp>~
//     ...the concrete request's own elements, each followed by a decoy...
//   </REQUEST>
//
// The XML text (no declaration) is trimmed and encrypted as a whole with
// TCrypt under EnvelopeKey; the hexadecimal result is what travels.
//
// Envelopes are created for one use and are not shared between threads;
// RandomText and the unit functions may be called from any thread.
#pragma once

#include "uHVExceptions.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A text that does not decrypt to an XML envelope, or an envelope without
// the expected root element.
class EEnvelopeError : public Exception {
public:
    using Exception::Exception;
};

// The key of every envelope: 16 characters (letters, digits, blanks). The
// support service holds the same value.
inline constexpr const char *EnvelopeKey = "Hv7 Rq2Lk9 Ws4Px";

// Kinds of request. The values in between belong to requests this program
// never sends; the ordinals are those the support service knows.
enum TRequestType : std::uint8_t {
    rqUndefined = 0,
    rqLogRequest = 8,
};

// "rqUndefined", "rqLogRequest"; empty for a value without a name.
std::string RequestTypeName(TRequestType AType);
// The value named exactly (case counts), or std::nullopt.
std::optional<TRequestType> RequestTypeFromName(std::string_view AName);

// ACount characters from the process's pseudo-random generator (seeded once
// from the clock): the first from a-z and A-Y, the others from a-z, A-Z,
// 0-9 and "_". Thread-safe.
std::string RandomText(int ACount);

// Appends one decoy element to AParent: name RandomText(8), text
// RandomText(32). A drawn name that equals one of the envelope's real
// element names is drawn again, so a decoy can never shadow a field.
void AddDecoyElement(pugi::xml_node AParent);

// The first direct child of ANode named exactly AName (case counts), or an
// empty node. An empty ANode gives an empty node.
pugi::xml_node FindChildNode(pugi::xml_node ANode, std::string_view AName);
// The text of FindChildNode(ANode, AName), or ADefault when there is none.
std::string ChildNodeText(pugi::xml_node ANode, std::string_view AName,
                          const std::string &ADefault);

// Base of every envelope. Copyable (it holds only values).
class TAbstractRequest {
public:
    TAbstractRequest() = default;
    virtual ~TAbstractRequest() = default;
    TAbstractRequest(const TAbstractRequest &) = default;
    TAbstractRequest &operator=(const TAbstractRequest &) = default;

    // Stamps Timestamp with the current time, builds the document and
    // returns its trimmed XML text encrypted under EnvelopeKey. Two calls
    // give different texts (new decoys, new timestamp). Throws on a failure
    // of the XML library or the cipher.
    virtual std::string GetAsString();
    // Decrypts AValue under EnvelopeKey and reads the document into the
    // fields. Never throws: a text that does not decrypt to an envelope is
    // logged (level 0, "TAbstractRequest.SetAsString while " + step) and
    // leaves every field as it was. Absent elements leave their fields
    // unchanged; elements are found by exact name, in any order.
    virtual void SetAsString(const std::string &AValue);

    TRequestType RequestType() const { return FRequestType; }
    const std::string &IPAddress() const { return FIPAddress; }
    void SetIPAddress(const std::string &AValue) { FIPAddress = AValue; }
    const std::string &ClientID() const { return FClientID; }
    void SetClientID(const std::string &AValue) { FClientID = AValue; }
    const std::string &HardwareSignature() const { return FHardwareSignature; }
    void SetHardwareSignature(const std::string &AValue) { FHardwareSignature = AValue; }
    const std::string &Timestamp() const { return FTimestamp; }
    void SetTimestamp(const std::string &AValue) { FTimestamp = AValue; }

protected:
    // Reads the concrete class's own elements from the root element.
    virtual void ReadPropertiesFromXML(pugi::xml_node ANode) = 0;
    // Appends the concrete class's own elements, each followed by a decoy.
    virtual void WritePropertiesToXML(pugi::xml_node AElement) = 0;

    // The XML text of a document: no declaration, no indentation, and every
    // character that Windows-1252 cannot hold written as a character
    // reference, so that it survives the cipher's 8-bit text (CR too, which
    // XML would otherwise read back as LF). Reading keeps an element whose
    // text is only blanks, so field values come back as they were sent.
    static std::string DocumentText(const pugi::xml_document &ADoc);
    // Appends <AName>AText</AName> to AParent.
    static void AppendTextElement(pugi::xml_node AParent, const char *AName,
                                  const std::string &AText);
    // The decrypted, trimmed text of AValue, loaded into ADoc. Throws
    // EEnvelopeError (or ECryptError) when it is not an XML document; AStep
    // is set to the step under way.
    static void LoadEnvelope(const std::string &AValue, pugi::xml_document &ADoc,
                             std::string &AStep);

    TRequestType FRequestType = rqUndefined;
    // Carried for the callers; never part of the document.
    std::string FIPAddress;
    std::string FClientID;
    std::string FHardwareSignature;
    std::string FTimestamp;
};
