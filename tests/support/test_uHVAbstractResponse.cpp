// The answer envelope: its layout, its outcome, and answers that cannot be
// read.
#include "SupportTestSupport.h"
#include "TestResponse.h"
#include "uHVAbstractResponse.h"
#include "uHVLogRequest.h"

#include <gtest/gtest.h>

namespace {

// LogFixture supplies Lines(), the log lines captured during the test. Most tests here expect
// none.
class Response : public LogFixture {};

TEST_F(Response, DocumentLayoutAndRoundTrip) {
    TTestResponse sent;
    sent.SetHardwareSignature("HW");
    sent.SetClientID("C");
    sent.SetContent("payload € 漢");
    sent.SetResponseType(rsSuccess);
    sent.SetResponseText("");
    // Both rounds use the same object: first with an empty ResponseText, which writes no
    // ResponseText element at all, then with a text, which adds one just before the final decoy.
    for (const bool withText : {false, true}) {
        SCOPED_TRACE(withText);
        if (withText)
            sent.SetResponseText("all good");
        const std::string value = sent.GetAsString();
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(DecryptEnvelope(value).c_str()));
        const pugi::xml_node root = doc.child("RESPONSE");
        // The response was not made from a request, so its type stays rqUndefined.
        EXPECT_STREQ(root.attribute("RequestType").value(), "rqUndefined");
        std::vector<std::string> expected = {"~", "HardwareSignature", "~", "ClientID", "~",
                                             "Content", "~", "Timestamp", "~", "ResponseType"};
        if (withText)
            expected.push_back("ResponseText");
        expected.push_back("~");
        EXPECT_EQ(ElementLayout(root), expected);
        EXPECT_STREQ(root.child("ResponseType").child_value(), "rsSuccess");

        // Reading back uses a plain TAbstractResponse, so nothing carries over from the sender
        // object.
        TAbstractResponse received;
        received.SetAsString(value);
        EXPECT_EQ(received.ResponseType(), rsSuccess);
        EXPECT_EQ(received.ResponseText(), withText ? "all good" : "");
        EXPECT_EQ(received.Content(), "payload € 漢");
        EXPECT_EQ(received.HardwareSignature(), "HW");
        EXPECT_EQ(received.ClientID(), "C");
        // Timestamp was never set on the sender. The value that reads back is the one GetAsString
        // wrote into the document.
        EXPECT_EQ(received.Timestamp(), "20240307140509042");
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Response, OnlyRsSuccessCountsAsSuccess) {
    // Only the exact text "rsSuccess" maps to rsSuccess. An unknown name, other letter case, a
    // leading blank, empty text, a lower-case element name or a missing element all give
    // rsUndefined.
    const std::pair<const char *, TResponseType> cases[] = {
        {"<ResponseType>rsSuccess</ResponseType>", rsSuccess},
        {"<ResponseType>rsUndefined</ResponseType>", rsUndefined},
        {"<ResponseType>rsFailure</ResponseType>", rsUndefined},
        {"<ResponseType>RSSUCCESS</ResponseType>", rsUndefined},
        {"<ResponseType> rsSuccess</ResponseType>", rsUndefined},
        {"<ResponseType></ResponseType>", rsUndefined},
        {"<responsetype>rsSuccess</responsetype>", rsUndefined},
        {"", rsUndefined},
    };
    for (const auto &[xml, type] : cases) {
        SCOPED_TRACE(xml);
        TTestResponse r;
        r.SetResponseType(rsSuccess); // a stale outcome must not survive
        r.SetAsString(EncryptEnvelope(std::string("<RESPONSE>") + xml + "</RESPONSE>"));
        EXPECT_EQ(r.ResponseType(), type);
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Response, MissingElementsBecomeEmpty) {
    TAbstractResponse r;
    r.SetResponseText("old text");
    r.SetContent("old content");
    r.SetHardwareSignature("old hw");
    r.SetClientID("old client");
    // The response fields and HardwareSignature are cleared when their elements are absent.
    r.SetAsString(EncryptEnvelope("<RESPONSE><ResponseType>rsSuccess</ResponseType></RESPONSE>"));
    EXPECT_EQ(r.ResponseType(), rsSuccess);
    EXPECT_EQ(r.ResponseText(), "");
    EXPECT_EQ(r.Content(), "");
    EXPECT_EQ(r.HardwareSignature(), "");
    // The base elements keep the request reading's rule: absent, unchanged.
    EXPECT_EQ(r.ClientID(), "old client");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Response, UnreadableAnswersThrowAfterTheRequestReadingLoggedThem) {
    struct Case {
        const char *Name;
        std::string Value;
        std::size_t LoggedLines; // by the request reading
    } cases[] = {
        {"not hex", "nonsense", 1},
        {"not XML", EncryptEnvelope("no XML here"), 1},
        {"request root", EncryptEnvelope("<REQUEST><ClientID>x</ClientID></REQUEST>"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TAbstractResponse r;
        EXPECT_THROW(r.SetAsString(c.Value), Exception);
        // A failed reading must never leave a success outcome behind.
        EXPECT_NE(r.ResponseType(), rsSuccess);
    }
    const std::vector<TLogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const TLogLine &line : lines)
        EXPECT_NE(line.Message.find(" in TAbstractRequest.SetAsString while decrypting the "
                                    "envelope: "),
                  std::string::npos)
            << line.Message;
}

TEST(AssignFromRequest, CopiesTheIdentifiersAndResetsTheOutcome) {
    TLogRequest request;
    request.TAbstractRequest::SetClientID("C");
    request.SetClientID("own"); // not the one copied
    request.SetHardwareSignature("HW");
    // Building from a request copies the base identifier, not the log request's own "own". It also
    // copies HardwareSignature and the request type, and sets ResponseNo to 400.
    TAbstractResponse r(&request);
    EXPECT_EQ(r.ClientID(), "C");
    EXPECT_EQ(r.HardwareSignature(), "HW");
    EXPECT_EQ(r.RequestType(), rqLogRequest);
    EXPECT_EQ(r.ResponseNo(), 400);
    EXPECT_EQ(r.ResponseText(), "");

    r.SetResponseText("text");
    r.SetResponseNo(200);
    r.SetContent("content");
    // nullptr clears both identifiers and the type, and again sets ResponseNo to 400 and empties
    // ResponseText. Content set earlier is left alone.
    r.AssignFromRequest(nullptr);
    EXPECT_EQ(r.ClientID(), "");
    EXPECT_EQ(r.HardwareSignature(), "");
    EXPECT_EQ(r.RequestType(), rqUndefined);
    EXPECT_EQ(r.ResponseNo(), 400);
    EXPECT_EQ(r.ResponseText(), "");
    EXPECT_EQ(r.Content(), "content");

    const TAbstractResponse fresh;
    // A default-built response starts at 0, unlike the 400 that AssignFromRequest sets.
    EXPECT_EQ(fresh.ResponseNo(), 0);
    EXPECT_EQ(fresh.ResponseType(), rsUndefined);
    EXPECT_EQ(fresh.RequestType(), rqUndefined);
}

} // namespace
