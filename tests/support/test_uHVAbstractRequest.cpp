// The envelope base: random decoy texts, XML lookups, type names, the key,
// and reading texts that are not envelopes (through TLogRequest, the one
// concrete request).
#include "SupportTestSupport.h"
#include "uHVAbstractRequest.h"
#include "uHVLogRequest.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Holds 63 characters in a fixed order: 26 lower-case letters, 26 upper-case letters, 10 digits,
// then the underscore, so the checks below pick subsets by position.
const std::string Alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_";

TEST(EnvelopeKey, IsSixteenLettersDigitsOrBlanks) {
    const std::string key = EnvelopeKey;
    EXPECT_EQ(key.size(), 16u);
    // substr(0, 62) keeps the letters and digits and drops the trailing underscore, then a blank
    // is added, so an underscore in the key fails just like any punctuation would.
    EXPECT_EQ(key.find_first_not_of(Alphabet.substr(0, 62) + " "), std::string::npos) << key;
}

TEST(RandomText, StartsWithALetterBeforeZAndUsesTheWholeAlphabetAfter) {
    std::set<char> firsts, others;
    // The first 51 characters are a..z and A..Y (26 + 25), so a first letter of "Z", a digit or an
    // underscore would show up as an extra member of firsts.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = RandomText(8);
        ASSERT_EQ(text.size(), 8u);
        firsts.insert(text[0]);
        others.insert(text.begin() + 1, text.end());
    }
    // 3000 draws from 51 characters and 21000 from 63 miss one with a
    // probability far below 1e-20.
    EXPECT_EQ(firsts, std::set<char>(Alphabet.begin(), Alphabet.begin() + 51));
    EXPECT_EQ(others, std::set<char>(Alphabet.begin(), Alphabet.end()));
    // A length of zero must yield an empty text instead of failing.
    EXPECT_EQ(RandomText(0), "");
    // Two separate calls must not repeat each other, which they would if every call restarted the
    // generator from the same state.
    EXPECT_NE(RandomText(32), RandomText(32));
}

TEST(AddDecoyElement, AppendsOneRandomElementAtTheEnd) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("R");
    root.append_child("First");
    AddDecoyElement(root);
    AddDecoyElement(root);
    // Decoys show up as "~" in ElementLayout, so this layout proves both decoys go after the
    // existing child and not before it.
    ASSERT_EQ(ElementLayout(root), (std::vector<std::string>{"First", "~", "~"}));
    // The two decoy names differ, so each call draws a fresh random name.
    EXPECT_STRNE(root.first_child().next_sibling().name(), root.last_child().name());
}

class XmlLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The comment node comes first, ClientID appears twice, Deep is nested one level down and
        // Empty has no text, so each lookup rule below has something to trip over.
        ASSERT_TRUE(FDoc.load_string("<R><!--c--><ClientID>first</ClientID><Inner><Deep>x</Deep>"
                                     "</Inner><ClientID>second</ClientID><Empty/></R>"));
        FRoot = FDoc.child("R");
    }
    pugi::xml_document FDoc;
    pugi::xml_node FRoot;
};

// The lookup is case-sensitive, needs the full name and looks one level deep only. A null parent
// gives a null result instead of throwing, and the document itself works as a parent.
TEST_F(XmlLookup, FindChildNodeTakesTheFirstDirectChildOfExactlyThatName) {
    EXPECT_STREQ(FindChildNode(FRoot, "ClientID").child_value(), "first");
    EXPECT_FALSE(FindChildNode(FRoot, "clientid"));
    EXPECT_FALSE(FindChildNode(FRoot, "CLIENTID"));
    EXPECT_FALSE(FindChildNode(FRoot, "ClientI"));
    EXPECT_FALSE(FindChildNode(FRoot, "Deep")); // a grandchild
    EXPECT_FALSE(FindChildNode(pugi::xml_node(), "ClientID"));
    EXPECT_EQ(FindChildNode(FDoc, "R"), FRoot);
}

TEST_F(XmlLookup, ChildNodeTextFallsBackToTheDefaultOnlyWhenTheElementIsMissing) {
    EXPECT_EQ(ChildNodeText(FRoot, "ClientID", "d"), "first");
    // An element that is present but empty gives "", not the default. Inner has no direct text,
    // because its only text sits in the grandchild Deep.
    EXPECT_EQ(ChildNodeText(FRoot, "Empty", "d"), "");
    EXPECT_EQ(ChildNodeText(FRoot, "Missing", "d"), "d");
    EXPECT_EQ(ChildNodeText(FRoot, "Inner", "d"), ""); // no text of its own
}

// Names are the enumerator spellings. Reading them back needs an exact match, so upper case and
// empty text give nullopt.
TEST(TypeNames, RoundTripAndRejectOtherSpellings) {
    EXPECT_EQ(RequestTypeName(rqUndefined), "rqUndefined");
    EXPECT_EQ(RequestTypeName(rqLogRequest), "rqLogRequest");
    // The numeric value is pinned, so reordering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(rqLogRequest), 8);
    EXPECT_EQ(RequestTypeFromName("rqLogRequest"), rqLogRequest);
    EXPECT_EQ(RequestTypeFromName("rqUndefined"), rqUndefined);
    EXPECT_EQ(RequestTypeFromName("RQLOGREQUEST"), std::nullopt);
    EXPECT_EQ(RequestTypeFromName(""), std::nullopt);
    EXPECT_EQ(TLogRequest().RequestType(), rqLogRequest);
}

// A request whose fields hold known values, to see that a rejected text
// changes none of them.
TLogRequest FilledRequest() {
    TLogRequest r;
    // The qualified call reaches the base class identifier, which TLogRequest's own SetClientID
    // hides. The two identifiers get different values so that a mix-up is visible.
    r.TAbstractRequest::SetClientID("base-id");
    r.SetHardwareSignature("hw");
    r.SetTimestamp("ts");
    r.SetEventDatetime("ev");
    r.SetLevel(5);
    r.SetLogType("ALERT");
    r.SetLogMessage("msg");
    r.SetArea("area");
    r.SetClientID("own-id");
    r.SetSerialNumber("sn");
    r.SetProductID("pid");
    r.SetVersion("1.2");
    r.SetLicenseInfo("lic");
    return r;
}

void ExpectUnchanged(const TLogRequest &r) {
    // The expected values come from a fresh FilledRequest, so any field touched by the rejected
    // text shows up as a mismatch.
    const TLogRequest f = FilledRequest();
    EXPECT_EQ(r.TAbstractRequest::ClientID(), f.TAbstractRequest::ClientID());
    EXPECT_EQ(r.HardwareSignature(), f.HardwareSignature());
    EXPECT_EQ(r.Timestamp(), f.Timestamp());
    EXPECT_EQ(r.EventDatetime(), f.EventDatetime());
    EXPECT_EQ(r.Level(), f.Level());
    EXPECT_EQ(r.LogType(), f.LogType());
    EXPECT_EQ(r.LogMessage(), f.LogMessage());
    EXPECT_EQ(r.Area(), f.Area());
    EXPECT_EQ(r.ClientID(), f.ClientID());
    EXPECT_EQ(r.SerialNumber(), f.SerialNumber());
    EXPECT_EQ(r.ProductID(), f.ProductID());
    EXPECT_EQ(r.Version(), f.Version());
    EXPECT_EQ(r.LicenseInfo(), f.LicenseInfo());
}

struct RejectedCase {
    const char *Name;
    std::string Value;
    std::string ExpectedStart; // of the logged message
};

// Gives gtest the case name for its messages instead of a byte dump of the struct.
void PrintTo(const RejectedCase &c, std::ostream *os) { *os << c.Name; }

class RejectedText : public LogFixture, public ::testing::WithParamInterface<RejectedCase> {};

// SetAsString must absorb the failure. There must be no exception, no changed field and exactly
// one error line with an empty area. rfind(prefix, 0) == 0 is the usual "starts with" test.
TEST_P(RejectedText, IsLoggedOnceAndChangesNothing) {
    TLogRequest r = FilledRequest();
    EXPECT_NO_THROW(r.SetAsString(GetParam().Value));
    ExpectUnchanged(r);
    const std::vector<TLogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Tag, LogTagError);
    EXPECT_EQ(lines[0].Area, "");
    EXPECT_EQ(lines[0].Message.rfind(GetParam().ExpectedStart, 0), 0u) << lines[0].Message;
}

// Each prefix names the step that failed. Text that is not hex fails as ECryptError. Decrypted
// non-XML and a wrong key fail during decryption as EEnvelopeError. An unclosed element fails
// while parsing. A well-formed document with another root fails only when the request node is
// looked up.
INSTANTIATE_TEST_SUITE_P(
    Envelope, RejectedText,
    ::testing::Values(
        RejectedCase{"Empty", "",
                     "EEnvelopeError in TAbstractRequest.SetAsString while decrypting the "
                     "envelope: "},
        RejectedCase{"NotHex", "<REQUEST/>",
                     "ECryptError in TAbstractRequest.SetAsString while decrypting the envelope: "},
        RejectedCase{"PlainTextInside", EncryptEnvelope("hello, this is no XML"),
                     "EEnvelopeError in TAbstractRequest.SetAsString while decrypting the "
                     "envelope: "},
        RejectedCase{"WrongKey", TCrypt("Another key 1234").EncStr("<REQUEST/>"),
                     "EEnvelopeError in TAbstractRequest.SetAsString while decrypting the "
                     "envelope: "},
        RejectedCase{"Malformed", EncryptEnvelope("<REQUEST><Area>x</REQUEST>"),
                     "EEnvelopeError in TAbstractRequest.SetAsString while parsing XML into "
                     "document: "},
        RejectedCase{"OtherRoot",
                     EncryptEnvelope("<OTHER><ClientID>x</ClientID><Area>y</Area></OTHER>"),
                     "EEnvelopeError in TAbstractRequest.SetAsString while getting request "
                     "node: "}),
    [](const auto &info) { return std::string(info.param.Name); });

} // namespace
