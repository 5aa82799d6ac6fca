#include "ScanTestSupport.h"

#include "uHVAbstractRequest.h"
#include "uHVCrypto.h"
#include "uHVLogRequest.h"

namespace {

using std::nullopt;

using Scan = ScanFixture;

// Items of location 1.2 covering the line rules, in reading order, and the
// batch they must give.
void AddLineRuleItems(RProFile &db) {
    db.AddItem(2, {1, "  ", "4711", "Men's shirt, blue", nullopt, 12.4});
    db.AddItem(2, {2, nullopt, nullopt, "no codes", nullopt, 5});
    db.AddItem(2, {3, nullopt, "  ", "blank local", nullopt, 5});
    db.AddItem(2, {4, "0001", "L4", nullopt, nullopt, -3});
    db.AddItem(2, {5, " 0002 ", "L5", "BLUE OXFORD", "SHIRT L", 2.5});
    db.AddItem(2, {6, "0003", "L6", "Line\r\nbreak", nullopt, 0.4});
    db.AddItem(2, {7, "0004", "L7", "  padded  ", "Caf\xC3\xA9 \"quoted\"", 0});
    db.AddItem(2, {8, "0005", "L8", "A", "B", 7.5});
}

const std::string LineRuleBatch = "001002,4711,12,\"Mens shirt blue\"\r\n"
                                  "001002,0001,0,\"\"\r\n"
                                  "001002,0002,3,\"BLUE OXFORD SHIRT L\"\r\n"
                                  "001002,0003,0,\"Line\r\nbreak\"\r\n"
                                  "001002,0004,0,\"padded Caf\xE9 quoted\"\r\n"
                                  "001002,0005,8,\"A B\"\r\n";

TEST_F(Scan, WritesTransmitsAndArchivesTheBatch) {
    AddLineRuleItems(*Db);
    ConnectorSettings.IncludedLocations = {"1.2=Y", "1.3=N", ".4=Y", "5.=Y", "", "1.1=y"};
    FtpServer ftp({FtpServer::TMode::Normal, true});
    Ready(ftp);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;

    EXPECT_EQ(ReadWholeFile(ftp.HomeFile("AcmeStore1.csv")), LineRuleBatch);
    EXPECT_EQ(Archived(), std::vector<std::string>{"AcmeStore1-20261216-100000.csv"});
    EXPECT_EQ(ReadWholeFile(ArchiveDir() + "AcmeStore1-20261216-100000.csv"), LineRuleBatch);
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "Batch/AcmeStore1.csv"));

    bool changed = false;
    ConnectorSettings.LastQuery = 0;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_NEAR(ConnectorSettings.LastQuery, EncodeDateTime(2026, 12, 16, 10, 0, 0),
                OneMillisecond);

    const std::string log = Log();
    const std::string scan = Area("Connector.ScanInventory");
    for (const std::string &line : {
             scan + "Starting processing on location \"1.2\"",
             scan + "Inventory for location \"1.3\" not included in export",
             " ERROR   " + scan + "Invalid location \".4\" in slot #2; skipped.",
             " ERROR   " + scan + "Invalid location \"5.\" in slot #3; skipped.",
             scan + "Skipping blank inventory found in slot #4",
             scan + "Inventory for location \"1.1\" not included in export",
             scan + "     Subsidiary..[1]",
             scan + "     Store.......[2]",
             scan + "     Processed...6",
             scan + "     Skipped.....2",
             scan + "     Zero qty....2",
             Area("Connector.ReadInOHQuantities") + "Using \"001002\" as the location code",
             Area("") + "Creating output stream on \"" + Dir.Path() + "Batch/AcmeStore1.csv\"...",
             Area("FTPConnected") + "Connected to Varnel site.",
             Area("FTPAfterPut") + "     ...logged in.",
             Area("FTPWorkBegin") + "     ...work begin",
             Area("FTPWorkEnd") + "     ...work end",
             Area("FTPAfterPut") + "     ...put completed.",
             Area("FTPDisconnected") + "Disconnected from Varnel site.",
             Area("Connector.TransmitBatch") + "     " + std::to_string(LineRuleBatch.size()) +
                 " bytes sent.",
             Area("RenameBatchfile") + "Archiving " + ArchiveDir() +
                 "AcmeStore1-20261216-100000.csv",
         })
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line;
    EXPECT_EQ(log.find("was not delivered"), std::string::npos);
}

TEST_F(Scan, DebugModeConnectsButUploadsNothing) {
    AddLineRuleItems(*Db);
    ConnectorSettings.DebugMode = true;
    FtpServer ftp;
    Ready(ftp);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    EXPECT_EQ(Archived().size(), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("Connected to Varnel site."), std::string::npos);
    EXPECT_NE(log.find("Disconnected from Varnel site."), std::string::npos);
    EXPECT_EQ(log.find("...put completed."), std::string::npos);
    // Per-record trace lines only in debug mode.
    EXPECT_NE(log.find(Area("Connector.ReadInOHQuantities") + "     output: 001002,0005,8,\"A B\""),
              std::string::npos);
}

TEST_F(Scan, MerchantWithoutAllowedCharactersWritesNothing) {
    AddLineRuleItems(*Db);
    ConnectorSettings.MerchantID = "#. /";
    FtpServer ftp;
    Ready(ftp);
    std::string reason;
    EXPECT_FALSE(Logic->RunOnce(reason));
    EXPECT_TRUE(Archived().empty());
    EXPECT_NE(Log().find("After attempting to open stream, the path to the file was empty"),
              std::string::npos);
}

TEST_F(Scan, BadStoreNumberEndsTheScanAndArchivesUntransmitted) {
    // "1.2.3" opens store 1 (the store text is not a number) and fails when
    // it reads the rows.
    Db->AddItem(1, {20, "9001", nullopt, "x", nullopt, 1});
    ConnectorSettings.IncludedLocations = {"1.2.3=Y"};
    FtpServer ftp;
    Ready(ftp);
    std::string reason;
    EXPECT_FALSE(Logic->RunOnce(reason));
    EXPECT_NE(reason.find("scanning inventory"), std::string::npos) << reason;
    EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
    EXPECT_EQ(Archived().size(), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("EConvertError in Connector.ScanInventory while calling ReadInOHQuantities"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("EConvertError in Connector.RunOnce while scanning inventory"),
              std::string::npos)
        << "the run reports the failure too";
}

// Every way the upload can fail: the batch is archived, the log says it was
// not delivered, the timestamp is saved and the service carries on.
TEST_F(Scan, FailedUploadsAreLoggedAndArchived) {
    struct Case {
        const char *Name;
        FtpServer::TMode Mode;
        bool WrongPassword;
        bool ServerDown;
    };
    const Case cases[] = {
        {"wrong password", FtpServer::TMode::Normal, true, false},
        {"server down", FtpServer::TMode::Normal, false, true},
        {"stall after login", FtpServer::TMode::StallAfterLogin, false, false},
        {"data connection dropped", FtpServer::TMode::DropData, false, false},
    };
    for (int i = 0; i < 60; ++i)
        Db->AddItem(2, {100 + i, "U" + std::to_string(i), nullopt, "Item", nullopt, 1});
    TFTPTimeouts quick;
    quick.Connect = std::chrono::milliseconds(3000);
    quick.Reply = std::chrono::milliseconds(1000);
    quick.Accept = std::chrono::milliseconds(2000);
    quick.Data = std::chrono::milliseconds(1000);
    ConnectorFTPTimeouts = quick;
    int day = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FtpServer ftp({c.Mode, true});
        RefusingPort down;
        SetNowForTesting(EncodeDateTime(2026, 12, 1 + day++, 10, 0, 0));
        ConnectorSettings.FTPHost =
            c.ServerDown ? "127.0.0.1:" + std::to_string(down.Port()) : ftp.HostPort();
        ConnectorSettings.FTPUserName = ftp.User();
        ConnectorSettings.FTPPassword = c.WrongPassword ? "not-the-password" : ftp.Password();
        SaveConfig();
        if (!Logic) {
            CreateLogic();
            Logic->Enable();
            Logic->tmIdle.stop();
            Logic->tmProcess.stop();
        }
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        std::string reason;
        EXPECT_FALSE(Logic->RunOnce(reason));
        EXPECT_NE(reason.find("not delivered"), std::string::npos) << reason;
        EXPECT_EQ(Archived().size(), static_cast<std::size_t>(day));
        EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "Batch/AcmeStore1.csv"));
        ConnectorSettings.LastQuery = 0;
        ASSERT_TRUE(LoadConfig(changed));
        EXPECT_GT(ConnectorSettings.LastQuery, 0) << "the scan time is saved all the same";
    }
    const std::string log = Log();
    std::size_t notDelivered = 0;
    for (auto pos = log.find("was not delivered"); pos != std::string::npos;
         pos = log.find("was not delivered", pos + 1))
        ++notDelivered;
    EXPECT_GE(notDelivered, std::size(cases));
}

TEST_F(Scan, ShortRunNotifiesSupport) {
    for (int i = 0; i < 99; ++i)
        Db->AddItem(2, {100 + i, "U" + std::to_string(i), nullopt, "Item", nullopt, 1});
    std::string posted;
    LocalHttpServer support([&](const THttpRequest &request) {
        posted = request.Body;
        TCrypt crypt(EnvelopeKey);
        return THttpAnswer{200, crypt.EncStr("<Response><ResponseType>rsSuccess</ResponseType>"
                                             "<ResponseText></ResponseText></Response>")};
    });
    SetSupportEndpoint("127.0.0.1", std::to_string(support.Port()));
    FtpServer ftp;
    Ready(ftp);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    ASSERT_EQ(support.Requests().size(), 1u);
    TLogRequest request;
    request.SetAsString(support.Requests()[0].Body);
    EXPECT_EQ(request.LogMessage(), "The number of processed records was 99");
    EXPECT_EQ(request.Area(), "Connector.ScanInventory");
}

TEST_F(Scan, ArchiveKeepsTheNewestThousandOfTheMerchant) {
    FtpServer ftp;
    Ready(ftp);
    const std::string archive = ArchiveDir();
    // 1000 older batches of this merchant, 1500 of a merchant whose name
    // starts the same, and one stray file.
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "AcmeStore1-2026%02d%02d-%06d.csv", 1 + i / 28,
                      1 + i % 28, i);
        WriteWholeFile(archive + name, "x");
    }
    for (int i = 0; i < 1500; ++i)
        WriteWholeFile(archive + "AcmeStore10-20250101-" + std::to_string(100000 + i) + ".csv",
                       "y");
    WriteWholeFile(archive + "AcmeStore1.csv", "stray");
    // Two batches archived in the same second.
    for (int i = 0; i < 2; ++i) {
        WriteWholeFile(Dir.Path() + "Batch/AcmeStore1.csv", "batch " + std::to_string(i));
        Logic->RenameBatchfile(Dir.Path() + "Batch/AcmeStore1.csv", archive);
    }
    EXPECT_EQ(ReadWholeFile(archive + "AcmeStore1-20261216-100000.csv"), "batch 0");
    EXPECT_EQ(ReadWholeFile(archive + "AcmeStore1-20261216-100000_002.csv"), "batch 1");
    Logic->PruneBackups("AcmeStore1");
    const auto names = Archived();
    std::size_t mine = 0, other = 0;
    for (const auto &n : names) {
        if (n.rfind("AcmeStore10-", 0) == 0)
            ++other;
        else if (n.rfind("AcmeStore1-", 0) == 0)
            ++mine;
    }
    EXPECT_EQ(mine, 1000u);
    EXPECT_EQ(other, 1500u);
    EXPECT_TRUE(std::filesystem::exists(archive + "AcmeStore1.csv"));
    // The two oldest went; both new ones stayed.
    EXPECT_FALSE(std::filesystem::exists(archive + "AcmeStore1-20260101-000000.csv"));
    EXPECT_FALSE(std::filesystem::exists(archive + "AcmeStore1-20260102-000001.csv"));
    EXPECT_TRUE(std::filesystem::exists(archive + "AcmeStore1-20260103-000002.csv"));
    EXPECT_TRUE(std::filesystem::exists(archive + "AcmeStore1-20261216-100000_002.csv"));
}

TEST(CleanDescription, RemovesQuotesApostrophesAndCommas) {
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription("Men's \"best\", blue"), "Mens best blue");
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription(""), "");
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription(",,''\"\""), "");
}

} // namespace
