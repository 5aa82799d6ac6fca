// The log request: its document layout, round trips through the
// encrypted text, and reading documents written by someone else.
#include "SupportTestSupport.h"
#include "uHVLogRequest.h"

#include <gtest/gtest.h>

namespace {

class LogRequest : public LogFixture {};

// The level is negative, Area is a single blank and the base identifier stays empty, so each of
// these edge values must survive writing.
TLogRequest SampleRequest() {
    TLogRequest r;
    r.SetHardwareSignature("HW-1");
    r.SetEventDatetime("03/07/2024 14:05:09.042");
    r.SetLevel(-3);
    r.SetLogType("WARNING");
    // Markup characters, Windows-1252 letters, characters beyond it, CR LF,
    // a blank-only value and blanks at the ends must all survive.
    r.SetLogMessage("a<b & c>\"d' Zürich 5 € 漢字 😀\r\nnext line ");
    r.SetArea(" ");
    r.SetClientID("M-42");
    r.SetSerialNumber("SN-9");
    r.SetProductID("PROD");
    r.SetVersion("1.0.0.1");
    r.SetLicenseInfo("  licensed  ");
    return r;
}

// Compares every field, including the base identifier that TLogRequest's own ClientID hides.
void ExpectSameFields(const TLogRequest &a, const TLogRequest &b) {
    EXPECT_EQ(a.TAbstractRequest::ClientID(), b.TAbstractRequest::ClientID());
    EXPECT_EQ(a.HardwareSignature(), b.HardwareSignature());
    EXPECT_EQ(a.Timestamp(), b.Timestamp());
    EXPECT_EQ(a.EventDatetime(), b.EventDatetime());
    EXPECT_EQ(a.Level(), b.Level());
    EXPECT_EQ(a.LogType(), b.LogType());
    EXPECT_EQ(a.LogMessage(), b.LogMessage());
    EXPECT_EQ(a.Area(), b.Area());
    EXPECT_EQ(a.ClientID(), b.ClientID());
    EXPECT_EQ(a.SerialNumber(), b.SerialNumber());
    EXPECT_EQ(a.ProductID(), b.ProductID());
    EXPECT_EQ(a.Version(), b.Version());
    EXPECT_EQ(a.LicenseInfo(), b.LicenseInfo());
}

TEST_F(LogRequest, DocumentHasTheFieldsInOrderEachFollowedByADecoy) {
    TLogRequest r = SampleRequest();
    pugi::xml_document doc;
    const std::string xml = DecryptEnvelope(r.GetAsString());
    // parse_ws_pcdata_single keeps a text made only of blanks, such as Area's " ", when it is an
    // element's only child. The default parse would drop it and the comparison would see "".
    ASSERT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single))
        << xml;
    // The text must open with the root element itself.
    EXPECT_EQ(xml.rfind("<REQUEST", 0), 0u) << "no declaration, nothing before the root";
    const pugi::xml_node root = doc.child("REQUEST");
    EXPECT_STREQ(root.attribute("RequestType").value(), "rqLogRequest");
    // RequestType must be the root's only attribute.
    EXPECT_EQ(std::distance(root.attributes_begin(), root.attributes_end()), 1);
    // A decoy comes before the first field and after each field. ClientID appears twice, first the
    // base identifier and then the log request's own one.
    EXPECT_EQ(ElementLayout(root),
              (std::vector<std::string>{"~", "HardwareSignature", "~", "ClientID", "~",
                                        "Timestamp", "~", "EventDatetime", "~", "Level", "~",
                                        "LogType", "~", "LogMessage", "~", "Area", "~",
                                        "ClientID", "~", "SerialNum", "~", "ProductID", "~",
                                        "Version", "~", "LicenseInfo", "~"}));
    // The base identifier is empty, the second element carries the client.
    std::vector<std::string> texts;
    // LooksLikeDecoy filters out the decoys, so only the field texts remain, in document order.
    for (const pugi::xml_node child : root.children())
        if (!LooksLikeDecoy(child))
            texts.push_back(child.child_value());
    // The level is written in decimal, and the message keeps its markup characters, CR LF and
    // blanks at the ends unchanged.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "HW-1", "", "20240307140509042", "03/07/2024 14:05:09.042", "-3",
                         "WARNING", "a<b & c>\"d' Zürich 5 € 漢字 😀\r\nnext line ", " ", "M-42",
                         "SN-9", "PROD", "1.0.0.1", "  licensed  "}));
    // GetAsString stores the timestamp it wrote in the request itself.
    EXPECT_EQ(r.Timestamp(), "20240307140509042");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogRequest, TwoBuildsDifferButReadBackToTheSameFields) {
    TLogRequest sent = SampleRequest();
    const std::string first = sent.GetAsString();
    const std::string second = sent.GetAsString();
    // The random decoys make each build different, even from the same fields.
    EXPECT_NE(first, second);
    for (const std::string &text : {first, second}) {
        TLogRequest received;
        received.SetAsString(text);
        // Reading takes the first "ClientID" for both identifiers.
        TLogRequest expected = sent;
        // Here the base identifier is empty, so both identifiers read back as "" and the own
        // "M-42" is lost.
        expected.SetClientID(sent.TAbstractRequest::ClientID());
        ExpectSameFields(received, expected);
    }
    // With a base identifier, both read back as that one.
    sent.TAbstractRequest::SetClientID("BASE");
    TLogRequest received;
    received.SetAsString(sent.GetAsString());
    // The first ClientID element now holds "BASE", and it wins for both identifiers.
    EXPECT_EQ(received.TAbstractRequest::ClientID(), "BASE");
    EXPECT_EQ(received.ClientID(), "BASE");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogRequest, ReadsElementsInAnyOrderAndLeavesMissingOnesAlone) {
    TLogRequest r;
    r.SetHardwareSignature("keep-hw");
    r.SetSerialNumber("keep-sn");
    r.SetVersion("keep-v");
    r.SetLevel(7);
    r.SetLogMessage("keep-msg");
    // The elements appear out of order, with an unknown zzz and a Nested wrapper. Level and
    // Version inside Nested are grandchildren, so they are not found and 7 and "keep-v" remain.
    // HardwareSignature, SerialNum and LogMessage are absent, so they keep their values too.
    r.SetAsString(EncryptEnvelope(
        "<REQUEST RequestType=\"rqUndefined\"><LicenseInfo>lic</LicenseInfo><zzz>1</zzz>"
        "<Area>Connector.Enable</Area><ProductID>P</ProductID><ClientID>C1</ClientID>"
        "<LogType>ALERT</LogType><Timestamp>T</Timestamp><EventDatetime>E</EventDatetime>"
        "<Nested><Level>99</Level><Version>nested</Version></Nested></REQUEST>"));
    EXPECT_EQ(r.HardwareSignature(), "keep-hw");
    // The single ClientID "C1" fills both identifiers.
    EXPECT_EQ(r.TAbstractRequest::ClientID(), "C1");
    EXPECT_EQ(r.Timestamp(), "T");
    EXPECT_EQ(r.EventDatetime(), "E");
    EXPECT_EQ(r.Level(), 7);
    EXPECT_EQ(r.LogType(), "ALERT");
    EXPECT_EQ(r.LogMessage(), "keep-msg");
    EXPECT_EQ(r.Area(), "Connector.Enable");
    EXPECT_EQ(r.ClientID(), "C1");
    EXPECT_EQ(r.SerialNumber(), "keep-sn");
    EXPECT_EQ(r.ProductID(), "P");
    EXPECT_EQ(r.Version(), "keep-v");
    EXPECT_EQ(r.LicenseInfo(), "lic");
    // The request type comes from the constructor, never from the text.
    EXPECT_EQ(r.RequestType(), rqLogRequest);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogRequest, ReadsAResponseDocumentToo) {
    TLogRequest r;
    // The reading does not insist on a REQUEST root: a RESPONSE root is read the same way and logs
    // nothing.
    r.SetAsString(EncryptEnvelope("<RESPONSE><ClientID>C</ClientID><Area>A</Area></RESPONSE>"));
    EXPECT_EQ(r.TAbstractRequest::ClientID(), "C");
    EXPECT_EQ(r.Area(), "A");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogRequest, ClientIDInAnotherLetterCaseIsNotFound) {
    // The lookup is case-sensitive, so each misspelled element is ignored without a log line, and
    // both identifiers keep their values.
    for (const char *name : {"clientid", "CLIENTID", "ClientId", "clientID"}) {
        SCOPED_TRACE(name);
        TLogRequest r;
        r.TAbstractRequest::SetClientID("base");
        r.SetClientID("own");
        r.SetAsString(EncryptEnvelope(std::string("<REQUEST><") + name + ">other</" + name +
                                      "></REQUEST>"));
        EXPECT_EQ(r.TAbstractRequest::ClientID(), "base");
        EXPECT_EQ(r.ClientID(), "own");
    }
    EXPECT_TRUE(Lines().empty());
}

struct ValueCase {
    std::string Xml;   // the element, or none
    int Level;         // expected
    std::string LogType;
};

TEST_F(LogRequest, LevelAndLogTypeReadWithTheirDefaults) {
    // A present Level that is not a whole number in int range becomes 1, not the previous 5. This
    // covers "abc", "", "12x" and 99999999999, which exceeds 2147483647. A present but empty
    // LogType becomes " INFO    ". When the element is missing, the value is left as it was.
    const ValueCase cases[] = {
        {"<Level>abc</Level>", 1, "start"},
        {"<Level></Level>", 1, "start"},
        {"<Level>12x</Level>", 1, "start"},
        {"<Level>99999999999</Level>", 1, "start"},
        {"<Level>-7</Level>", -7, "start"},
        {"<Level>0</Level>", 0, "start"},
        {"<Level>2147483647</Level>", 2147483647, "start"},
        {"<LogType></LogType>", 5, " INFO    "},
        {"<LogType/>", 5, " INFO    "},
        {"<LogType>ERROR</LogType>", 5, "ERROR"},
        {"", 5, "start"},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.Xml);
        TLogRequest r;
        r.SetLevel(5);
        r.SetLogType("start");
        r.SetAsString(EncryptEnvelope("<REQUEST>" + c.Xml + "</REQUEST>"));
        EXPECT_EQ(r.Level(), c.Level);
        EXPECT_EQ(r.LogType(), c.LogType);
    }
    EXPECT_TRUE(Lines().empty());
}

} // namespace
