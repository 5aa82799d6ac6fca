#include "ScanTestSupport.h"

#include "uHVRunLock.h"

#include <QTimer>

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
    // Codes that would split the record: skipped.
    db.AddItem(2, {9, "123,456", "L9", "comma", nullopt, 1});
    db.AddItem(2, {10, "12\"34", "L10", "quote", nullopt, 1});
    db.AddItem(2, {11, "12\n34", "L11", "line break", nullopt, 1});
    db.AddItem(2, {12, nullopt, "L,12", "local code with a comma", nullopt, 1});
    db.AddItem(2, {13, "0006", "L13", "\tTab\there", "two\x01parts\x1F", 1});
    // DEL is a control character as well.
    db.AddItem(2, {14, "UPC\x7F" "DEL", "L14", "del in the code", nullopt, 1});
    db.AddItem(2, {15, "0007", "L15", "del\x7F" "ete", nullopt, 1});
}

// Item SIDs of the codes skipped for their characters.
const int UnfitUpcSids[] = {9, 10, 11, 12, 14};

const std::string LineRuleBatch = "001002,4711,12,\"Mens shirt blue\"\r\n"
                                  "001002,0001,0,\"\"\r\n"
                                  "001002,0002,3,\"BLUE OXFORD SHIRT L\"\r\n"
                                  "001002,0003,0,\"Line  break\"\r\n"
                                  "001002,0004,0,\"padded Caf\xE9 quoted\"\r\n"
                                  "001002,0005,8,\"A B\"\r\n"
                                  "001002,0006,1,\"Tab here two parts\"\r\n"
                                  "001002,0007,1,\"del ete\"\r\n";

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
             scan + "     Processed...8",
             scan + "     Skipped.....7",
             scan + "     Zero qty....2",
             Area("Connector.ReadInOHQuantities") + "Using \"001002\" as the location code",
             Area("") + "Creating output stream on \"" + Dir.Path() +
                 "Batch/AcmeStore1.csv.partial\"...",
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
    for (const int sid : UnfitUpcSids)
        EXPECT_NE(log.find(" WARNING " + Area("Connector.ReadInOHQuantities") + "Item SID: " +
                           std::to_string(sid) +
                           ": the UPC holds a comma, a double quote or a control character; "
                           "skipping record\r\n"),
                  std::string::npos)
            << sid;
    EXPECT_EQ(log.find("was not delivered"), std::string::npos);
}

TEST_F(Scan, PlantedLinksAreNeverWrittenThrough) {
    AddLineRuleItems(*Db);
    FtpServer ftp({FtpServer::TMode::Normal, true});
    Ready(ftp);
    // Links where the batch and its archived copy will be written, to files
    // the service must never touch.
    const std::string victim = Dir.Path() + "victim.txt";
    const std::string archivedVictim = Dir.Path() + "archived-victim.txt";
    WriteWholeFile(victim, "not a batch");
    WriteWholeFile(archivedVictim, "not an archive");
    std::filesystem::create_symlink(victim, Dir.Path() + "Batch/AcmeStore1.csv");
    std::filesystem::create_symlink(archivedVictim,
                                    ArchiveDir() + "AcmeStore1-20261216-100000.csv");
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    EXPECT_EQ(ReadWholeFile(victim), "not a batch");
    EXPECT_EQ(ReadWholeFile(archivedVictim), "not an archive");
    EXPECT_EQ(ReadWholeFile(ftp.HomeFile("AcmeStore1.csv")), LineRuleBatch);
    EXPECT_TRUE(std::filesystem::is_symlink(ArchiveDir() + "AcmeStore1-20261216-100000.csv"));
    EXPECT_EQ(ReadWholeFile(ArchiveDir() + "AcmeStore1-20261216-100000_002.csv"), LineRuleBatch);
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
    EXPECT_EQ(Archived(), std::vector<std::string>{"AcmeStore1-20261216-100000-failed.csv"});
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
    Db->AddItems(99);
    LocalHttpServer support([](const THttpRequest &) { return SupportSuccess(); });
    SetSupportEndpoint("127.0.0.1", std::to_string(support.Port()));
    FtpServer ftp;
    Ready(ftp);
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    ASSERT_EQ(support.Requests().size(), 1u);
    const TPostedNotification posted = ReadNotification(support.Requests()[0]);
    EXPECT_EQ(posted.Request.LogType(), "INFO");
    EXPECT_EQ(posted.Request.Level(), 1);
    EXPECT_EQ(posted.Request.LogMessage(), "The number of processed records was 99");
    EXPECT_EQ(posted.Request.Area(), "Connector.ScanInventory");
    EXPECT_EQ(posted.ClientIDs, (std::vector<std::string>{"", "Acme Store #1"}));
    const std::string log = Log();
    EXPECT_NE(log.find("| Support notification sent\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Support notification failed"), std::string::npos);
}

// The configurator saves while the scan runs: the service's save at the
// end of the run writes its last query and keeps everything else.
TEST_F(Scan, SettingsSavedDuringARunSurviveIt) {
    Db->AddItems(1500);
    FtpServer ftp;
    Ready(ftp);
    QTimer configurator;
    configurator.setInterval(0);
    QObject::connect(&configurator, &QTimer::timeout, [&] {
        if (Logic->FCurrentRow == 0)
            return;
        SetInSettingsFile("merchantid", "Renamed Store");
        SetInSettingsFile("scaninterval", "900000");
        SetInSettingsFile("runimmediate", "1");
        configurator.stop();
    });
    configurator.start();
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    ASSERT_FALSE(configurator.isActive()) << "the scan went by unseen";
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.MerchantID, "Renamed Store");
    EXPECT_EQ(ConnectorSettings.ScanInterval, 900000);
    EXPECT_TRUE(ConnectorSettings.RunImmediate);
    EXPECT_NEAR(ConnectorSettings.LastQuery, EncodeDateTime(2026, 12, 16, 10, 0, 0),
                OneMillisecond);
}

// A stop request that arrives while the rows are read: the scan ends there,
// nothing is totalled, sent or stamped, and the partial batch is archived
// apart from the whole ones. The run lock is held all the while.
TEST_F(Scan, StoppedPartWayArchivesThePartialBatchOnly) {
    const int items = 3000;
    Db->AddItems(items);
    FtpServer ftp;
    const std::pair<const char *, void (TdlgConnectorLogic::*)()> stops[] = {
        {"stop event", &TdlgConnectorLogic::StopEvent},
        {"closing", &TdlgConnectorLogic::Disable},
    };
    for (const auto &[name, stop] : stops) {
        SCOPED_TRACE(name);
        Ready(ftp);
        bool lockFree = true;
        QTimer stopper;
        stopper.setInterval(0);
        QObject::connect(&stopper, &QTimer::timeout, [&, stop = stop] {
            if (Logic->FCurrentRow == 0)
                return;
            lockFree = TRunLock(Dir.Path() + "Batch").TryAcquire();
            (Logic.get()->*stop)();
            stopper.stop();
        });
        stopper.start();
        std::string reason;
        EXPECT_FALSE(Logic->RunOnce(reason));
        stopper.stop();
        EXPECT_FALSE(lockFree) << "the run lock is held during the scan";
        EXPECT_FALSE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
        ASSERT_EQ(Archived(), std::vector<std::string>{"AcmeStore1-20261216-100000-failed.csv"});
        const std::string batch = ReadWholeFile(ArchiveDir() + Archived()[0]);
        const auto lines = std::count(batch.begin(), batch.end(), '\n');
        EXPECT_GT(lines, 0);
        EXPECT_LT(lines, items);
        EXPECT_EQ(ConnectorSettings.LastQuery, 0);
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        EXPECT_EQ(ConnectorSettings.LastQuery, 0) << "no timestamp saved";
        std::filesystem::remove(ArchiveDir() + Archived()[0]);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Terminating on-hand scan -- process aborted."), std::string::npos);
    EXPECT_NE(log.find("Terminating on-hand scan -- service is shutting down."), std::string::npos);
    EXPECT_EQ(log.find("Total results of processing data extraction:"), std::string::npos);
    EXPECT_EQ(log.find("Starting transmission of batch file."), std::string::npos);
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

// A failing scan, with the archive full of whole batches and of partial
// ones: the whole batches all stay, the partial ones are pruned among
// themselves.
TEST_F(Scan, PartialBatchesNeverPushWholeOnesOutOfTheArchive) {
    Db->AddItem(1, {20, "9001", nullopt, "x", nullopt, 1});
    ConnectorSettings.IncludedLocations = {"1.2.3=Y"}; // fails while reading
    FtpServer ftp;
    Ready(ftp);
    const std::string archive = ArchiveDir();
    const auto stamp = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2026%02d%02d-%06d", 1 + i / 28, 1 + i % 28, i);
        return std::string(text);
    };
    for (int i = 0; i < 1000; ++i)
        WriteWholeFile(archive + "AcmeStore1-" + stamp(i) + ".csv", "whole");
    for (int i = 0; i < 100; ++i)
        WriteWholeFile(archive + "AcmeStore1-" + stamp(i) + "-failed.csv", "partial");
    std::string reason;
    EXPECT_FALSE(Logic->RunOnce(reason));
    std::size_t whole = 0, partial = 0;
    for (const auto &name : Archived())
        ++(name.find("-failed") == std::string::npos ? whole : partial);
    EXPECT_EQ(whole, 1000u);
    EXPECT_EQ(partial, 100u);
    EXPECT_TRUE(std::filesystem::exists(archive + "AcmeStore1-" + stamp(0) + ".csv"));
    EXPECT_FALSE(std::filesystem::exists(archive + "AcmeStore1-" + stamp(0) + "-failed.csv"));
    EXPECT_TRUE(std::filesystem::exists(archive + "AcmeStore1-20261216-100000-failed.csv"));
}

TEST(CleanDescription, RemovesQuotesApostrophesAndCommas) {
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription("Men's \"best\", blue"), "Mens best blue");
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription(""), "");
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription(",,''\"\""), "");
    EXPECT_EQ(TdlgConnectorLogic::CleanDescription("a\x7F" "b\x1F" "c"), "a b c");
    EXPECT_FALSE(TdlgConnectorLogic::UpcFitsBatch("UPC\x7F" "DEL"));
    EXPECT_TRUE(TdlgConnectorLogic::UpcFitsBatch("0123456789012"));
}

// The batch is written under a temporary name and gets its own name (the
// one Push Last sends) only when every location has been read; a partial
// batch that a killed run left is archived as failed by the next run.
TEST_F(Scan, ABatchHasItsNameOnlyWhenWhole) {
    const int items = 3000;
    Db->AddItems(items);
    FtpServer ftp;
    Ready(ftp);
    const std::string batch = Dir.Path() + "Batch/AcmeStore1.csv";
    const std::string partial = batch + ".partial";
    WriteWholeFile(partial, "001002,U1,1,\"left by a killed run\"\r\n");
    int seenPartial = 0, seenWhole = 0;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (Logic->FCurrentRow == 0)
            return;
        seenPartial += std::filesystem::exists(partial);
        seenWhole += std::filesystem::exists(batch);
    });
    watcher.start();
    std::string reason;
    EXPECT_TRUE(Logic->RunOnce(reason)) << reason;
    watcher.stop();
    EXPECT_GT(seenPartial, 0);
    EXPECT_EQ(seenWhole, 0) << "the batch had its own name while it was written";
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(batch));
    ASSERT_EQ(Archived(), (std::vector<std::string>{"AcmeStore1-20261216-100000-failed.csv",
                                                    "AcmeStore1-20261216-100000.csv"}));
    EXPECT_EQ(ReadWholeFile(ArchiveDir() + Archived()[0]),
              "001002,U1,1,\"left by a killed run\"\r\n");
    const std::string whole = ReadWholeFile(ArchiveDir() + Archived()[1]);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), items);
    EXPECT_TRUE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
}

} // namespace
