// The notifier against a local HTTP server: what it posts, and the log
// lines each kind of answer (or its absence) leaves.
#include "LocalHttpServer.h"
#include "SupportTestSupport.h"
#include "TestResponse.h"
#include "uHVLogRequest.h"
#include "uHVNotifySupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// An encrypted RESPONSE with the rsSuccess outcome, produced by the response writer itself.
std::string SuccessAnswer() {
    TTestResponse r;
    r.SetResponseType(rsSuccess);
    return r.GetAsString();
}

class Notifier : public LogFixture {
protected:
    // The base SetUp runs first so that log capture is in place before anything else.
    void SetUp() override {
        LogFixture::SetUp();
        // Short enough that the silent server costs about a second.
        SetSupportTimeouts(1000, 1200);
    }
    void TearDown() override {
        // Undoes PointAt and the timeouts from SetUp so that one test's port and limits do not
        // reach the next test.
        ResetSupportEndpoint();
        SetSupportTimeouts(0, 0);
        LogFixture::TearDown();
    }
    static void PointAt(int APort) { SetSupportEndpoint("127.0.0.1", std::to_string(APort)); }

    // These serial, product, version, licence and hardware values reappear in every posted
    // envelope.
    TSupportNotifier FNotifier{"SN-1", "PROD-1", "1.0.0.1", "LIC-1", "HW-1"};
};

// The posted envelope as a document; fails the test when it is not one.
pugi::xml_node PostedRoot(const THttpRequest &ARequest, pugi::xml_document &ADoc) {
    // The body is decrypted and parsed with blank-only texts kept. If the root is not REQUEST, a
    // null node comes back and the field checks fail instead of crashing.
    const std::string xml = DecryptEnvelope(ARequest.Body);
    EXPECT_TRUE(ADoc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single))
        << xml;
    return ADoc.child("REQUEST");
}

// The texts of the envelope's non-decoy elements, by name; the two
// "ClientID" elements as "ClientID" and "ClientID#2".
std::map<std::string, std::string> PostedFields(const pugi::xml_node &ARoot) {
    std::map<std::string, std::string> fields;
    for (const pugi::xml_node child : ARoot.children()) {
        if (LooksLikeDecoy(child))
            continue;
        std::string name = child.name();
        // The second element of a name gets "#2". Only ClientID occurs twice in a log request.
        if (fields.count(name))
            name += "#2";
        fields[name] = child.child_value();
    }
    return fields;
}

// One notifier call together with the texts it should post for LogType, Level, LogMessage and
// Area.
struct OperationCase {
    const char *Name;
    std::function<void(TSupportNotifier &)> Call;
    const char *LogType;
    const char *Level;
    const char *Message;
    const char *Area;
};

TEST_F(Notifier, EachOperationPostsOneEnvelopeWithItsFields) {
    // Error and Exc post level 0. Exc posts the exception class name, a colon and its message. Log
    // passes its type and area through unchanged, even an empty area.
    const OperationCase cases[] = {
        {"Alert",
         [](TSupportNotifier &n) {
             n.Alert("M-1", 1, "The VarnelV9 service has restarted.", "Connector.Enable");
         },
         "ALERT", "1", "The VarnelV9 service has restarted.", "Connector.Enable"},
        {"Info",
         [](TSupportNotifier &n) {
             n.Info("M-1", 3, "The number of processed records was 12", "Connector.ScanInventory");
         },
         "INFO", "3", "The number of processed records was 12", "Connector.ScanInventory"},
        {"Warning", [](TSupportNotifier &n) { n.Warning("M-1", 2, "low disk", "W.Area"); },
         "WARNING", "2", "low disk", "W.Area"},
        {"Error", [](TSupportNotifier &n) { n.Error("M-1", "it broke", "E.Area"); }, "ERROR", "0",
         "it broke", "E.Area"},
        {"Exc",
         [](TSupportNotifier &n) { n.Exc("M-1", ESupportHTTPError("boom"), "X.Area"); },
         "EXCEPTION", "0", "ESupportHTTPError: boom", "X.Area"},
        {"Log", [](TSupportNotifier &n) { n.Log("M-1", -4, "any", "CUSTOM", ""); }, "CUSTOM",
         "-4", "any", ""},
    };
    // Every post gets status 200 and a success envelope, so every call should count as sent.
    LocalHttpServer server([](const THttpRequest &) { return THttpAnswer{200, SuccessAnswer()}; });
    PointAt(server.Port());
    for (const OperationCase &c : cases)
        c.Call(FNotifier);

    const std::vector<THttpRequest> requests = server.Requests();
    // There must be exactly one post per call, in call order, so requests[i] matches cases[i].
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const OperationCase &c = cases[i];
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(requests[i].Method, "POST");
        EXPECT_EQ(requests[i].Target, "/");
        pugi::xml_document doc;
        const pugi::xml_node root = PostedRoot(requests[i], doc);
        EXPECT_STREQ(root.attribute("RequestType").value(), "rqLogRequest");
        // The base identifier is posted empty, and the merchant "M-1" goes into the second
        // ClientID.
        const std::map<std::string, std::string> expected = {
            {"HardwareSignature", "HW-1"},
            {"ClientID", ""},
            {"Timestamp", "20240307140509042"},
            {"EventDatetime", "03/07/2024 14:05:09.042"},
            {"Level", c.Level},
            {"LogType", c.LogType},
            {"LogMessage", c.Message},
            {"Area", c.Area},
            {"ClientID#2", "M-1"},
            {"SerialNum", "SN-1"},
            {"ProductID", "PROD-1"},
            {"Version", "1.0.0.1"},
            {"LicenseInfo", "LIC-1"},
        };
        EXPECT_EQ(PostedFields(root), expected);
    }
    const TLogLine sent{LogTagInfo, "", "Support notification sent"};
    // Each success leaves one info line with an empty area, and nothing else.
    EXPECT_EQ(Lines(), std::vector<TLogLine>(std::size(cases), sent));
}

TEST_F(Notifier, SuccessIsNotLoggedBelowLevelOne) {
    LocalHttpServer server([](const THttpRequest &) { return THttpAnswer{200, SuccessAnswer()}; });
    PointAt(server.Port());
    // At level 0 the post still happens, but the success line is not logged.
    ApplyLogLevel(0);
    FNotifier.Alert("M-1", 1, "m", "a");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(Lines().empty());
}

struct AnswerCase {
    const char *Name;
    // Serve answers every post with Answer. Refuse points at a port that takes no connections.
    enum { Serve, Refuse } Mode;
    THttpAnswer Answer;
    // Expected lines: tag and the start of the message (the whole message
    // when Whole); the area is always empty.
    struct Line {
        const char *Tag;
        std::string Message;
        bool Whole;
    };
    std::vector<Line> Expected;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.Name; }

class NotifierAnswers : public Notifier, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(NotifierAnswers, LeaveExactlyTheirLogLinesAndReturn) {
    const AnswerCase &c = GetParam();
    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<RefusingPort> refusing;
    if (c.Mode == AnswerCase::Serve) {
        server = std::make_unique<LocalHttpServer>(
            [answer = c.Answer](const THttpRequest &) { return answer; });
        PointAt(server->Port());
    } else {
        refusing = std::make_unique<RefusingPort>();
        PointAt(refusing->Port());
    }
    // Whatever comes back, the notifier must not throw; every outcome ends up only as log lines.
    EXPECT_NO_THROW(FNotifier.Alert("M-1", 1, "The VarnelV9 service has restarted.",
                                    "Connector.Enable"));
    // Refused connections have no server whose requests could be counted.
    if (server) {
        EXPECT_EQ(server->Requests().size(), 1u);
    }

    const std::vector<TLogLine> lines = Lines();
    ASSERT_EQ(lines.size(), c.Expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const AnswerCase::Line &want = c.Expected[i];
        EXPECT_EQ(lines[i].Tag, want.Tag);
        EXPECT_EQ(lines[i].Area, "");
        if (want.Whole)
            EXPECT_EQ(lines[i].Message, want.Message);
        else
            EXPECT_EQ(lines[i].Message.rfind(want.Message, 0), 0u) << lines[i].Message;
    }
    server.reset();
}

// Wraps the given inner elements in an encrypted RESPONSE whose outcome is rsFailure.
std::string FailureAnswer(const std::string &AInner) {
    return EncryptEnvelope("<RESPONSE><ResponseType>rsFailure</ResponseType>" + AInner +
                           "</RESPONSE>");
}

// Any outcome other than rsSuccess is logged as a failure with ResponseText, even under status
// 201. A default TTestResponse is rsUndefined, so it fails with an empty text. Status 500 fails
// even with a success envelope. NotAnEnvelope logs twice: once from the request reading and once
// from the notifier. NoResponseRoot passes the request reading silently and logs only the
// notifier's line.
INSTANTIATE_TEST_SUITE_P(
    Support, NotifierAnswers,
    ::testing::Values(
        AnswerCase{"Success",
                   AnswerCase::Serve,
                   {200, SuccessAnswer()},
                   {{LogTagInfo, "Support notification sent", true}}},
        AnswerCase{"FailureWithText",
                   AnswerCase::Serve,
                   {200, FailureAnswer("<ResponseText>Unknown merchant M-1</ResponseText>")},
                   {{LogTagError, "Support notification failed: Unknown merchant M-1", true}}},
        AnswerCase{"FailureWithoutText",
                   AnswerCase::Serve,
                   {200, TTestResponse().GetAsString()},
                   {{LogTagError, "Support notification failed: ", true}}},
        AnswerCase{"UnknownOutcome",
                   AnswerCase::Serve,
                   {201, EncryptEnvelope("<RESPONSE><ResponseType>rsWhatever</ResponseType>"
                                         "<ResponseText>x</ResponseText></RESPONSE>")},
                   {{LogTagError, "Support notification failed: x", true}}},
        AnswerCase{"EmptyBody",
                   AnswerCase::Serve,
                   {200, ""},
                   {{LogTagError,
                     "ESupportError in TSupportNotifier.Log: The registration server is down "
                     "for maintenance. Please try again later.",
                     true}}},
        AnswerCase{"Http500",
                   AnswerCase::Serve,
                   {500, SuccessAnswer()},
                   {{LogTagError, "ESupportHTTPError in TSupportNotifier.Log: ", false}}},
        AnswerCase{"Http404Empty",
                   AnswerCase::Serve,
                   {404, ""},
                   {{LogTagError, "ESupportHTTPError in TSupportNotifier.Log: ", false}}},
        AnswerCase{"ConnectionRefused",
                   AnswerCase::Refuse,
                   {},
                   {{LogTagError,
                     "ESupportError in TSupportNotifier.Log: Cannot reach the support service "
                     "at http://127.0.0.1:",
                     false}}},
        AnswerCase{"NeverAnswers",
                   AnswerCase::Serve,
                   {200, "", true},
                   {{LogTagError,
                     "ESupportError in TSupportNotifier.Log: The support service at "
                     "http://127.0.0.1:",
                     false}}},
        AnswerCase{"OversizedAnswer",
                   AnswerCase::Serve,
                   {200, std::string(MaxSupportAnswerBytes + 1, 'A')},
                   {{LogTagError, "ESupportError in TSupportNotifier.Log: The answer of the "
                                  "support service at http://127.0.0.1:",
                     false}}},
        AnswerCase{"NotAnEnvelope",
                   AnswerCase::Serve,
                   {200, "<html>Welcome</html>"},
                   {{LogTagError,
                     "ECryptError in TAbstractRequest.SetAsString while decrypting the envelope: ",
                     false},
                    {LogTagError, "ECryptError in TSupportNotifier.Log: ", false}}},
        AnswerCase{"NoResponseRoot",
                   AnswerCase::Serve,
                   {200, EncryptEnvelope("<REQUEST><ResponseType>rsSuccess</ResponseType>"
                                         "</REQUEST>")},
                   {{LogTagError,
                     "EEnvelopeError in TSupportNotifier.Log: The answer has no RESPONSE element",
                     true}}}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(Notifier, TimeOutMessageSaysSo) {
    // This is the same silent answer as NeverAnswers, but the check looks inside the message for
    // the timeout wording.
    LocalHttpServer server([](const THttpRequest &) { return THttpAnswer{200, "", true}; });
    PointAt(server.Port());
    FNotifier.Info("M-1", 1, "m", "a");
    const std::vector<TLogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Message.find("did not answer in time"), std::string::npos)
        << lines[0].Message;
}

TEST(MachineIdentifier, IsAStableHashThatHidesTheMachineID) {
    const std::string id = MachineIdentifier();
    // The identifier is 32 upper-case hex characters, and repeated calls give the same value.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(MachineIdentifier(), id);
    std::ifstream in("/etc/machine-id");
    std::string raw;
    std::getline(in, raw);
    // This check runs only where the machine-id file exists and holds at least 8 characters.
    // Neither the upper-case nor the original spelling of its first 8 characters may appear in the
    // identifier.
    if (raw.size() >= 8) {
        std::string upper = raw;
        for (char &ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(id.find(upper.substr(0, 8)), std::string::npos);
        EXPECT_EQ(id.find(raw.substr(0, 8)), std::string::npos);
    }
}

TEST(SupportNotifier, FillsAMissingMachineIdentifierAndKeepsAGivenOne) {
    // An empty hardware signature is replaced by MachineIdentifier, while a given one is kept as
    // it is.
    EXPECT_EQ(TSupportNotifier("s", "p", "v", "l", "").HardwareSignature(), MachineIdentifier());
    EXPECT_EQ(TSupportNotifier("s", "p", "v", "l", "given").HardwareSignature(), "given");
    // The one-argument constructor takes only the version, fills serial, product and licence from
    // the Support constants, and computes the hardware signature.
    const TSupportNotifier installation("2.0.0.0");
    EXPECT_EQ(installation.SerialNumber(), SupportSerialNumber);
    EXPECT_EQ(installation.ProductID(), SupportProductID);
    EXPECT_EQ(installation.LicenseInfo(), SupportLicenseInfo);
    EXPECT_EQ(installation.Version(), "2.0.0.0");
    EXPECT_EQ(installation.HardwareSignature(), MachineIdentifier());
}

} // namespace
