// What a run leaves in the run history, the alert on a sudden drop of the
// processed count, and runs over a damaged history.
#include "ScanTestSupport.h"

#include "LogLines.h"
#include "uHVLogRequest.h"
#include "uVarnelRunHistory.h"

namespace {

class RunRecord : public ScanFixture {
protected:
    void AddItems(int store, int count) {
        Db->Exec("begin");
        for (int i = 0; i < count; ++i, ++Items)
            Db->AddItem(store, {1000 + Items, "U" + std::to_string(Items), std::nullopt, "Item",
                                std::nullopt, i % 3 == 0 ? 0.0 : 2.0});
        Db->Exec("commit");
    }
    // Writes history records of delivered runs with these processed counts.
    static void WriteHistory(std::initializer_list<int> processed) {
        for (const int count : processed) {
            TRunRecord r;
            r.Start = r.End = Now();
            r.Locations = {{1, 2, count, 0, 0}};
            r.Delivered = true;
            AppendRunRecord(r);
        }
    }
    int Items = 0;
};

TEST_F(RunRecord, ADeliveredRunIsRecordedWithItsCounts) {
    ConnectorSettings.IncludedLocations = {"1.1=Y", "1.2=Y"};
    AddItems(2, 150);
    FtpServer ftp;
    Ready(ftp);
    const TDateTime before = Now();
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    std::string problems;
    const std::vector<TRunRecord> history = ReadRunHistory(&problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(history.size(), 1u);
    const TRunRecord &r = history[0];
    EXPECT_NEAR(r.Start, before, OneSecond);
    EXPECT_GE(r.End, r.Start);
    ASSERT_EQ(r.Locations.size(), 2u);
    EXPECT_EQ(r.Locations[0].StoreNo, 1);
    EXPECT_EQ(r.Locations[0].Processed, 0);
    EXPECT_EQ(r.Locations[1].SbsNo, 1);
    EXPECT_EQ(r.Locations[1].StoreNo, 2);
    EXPECT_EQ(r.Locations[1].Processed, 150);
    EXPECT_EQ(r.Locations[1].Skipped, 0);
    EXPECT_EQ(r.Locations[1].Zero, 50);
    EXPECT_EQ(r.BatchBytes,
              static_cast<long long>(std::filesystem::file_size(ArchiveDir() + Archived().at(0))));
    EXPECT_TRUE(r.Delivered);
    EXPECT_EQ(r.Reason, "");
    EXPECT_EQ(r.RemoteName, "AcmeStore1.csv");
    EXPECT_EQ(r.Transport, "ftp");
}

TEST_F(RunRecord, UndeliveredRunsSayWhy) {
    AddItems(2, 150);
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string reasonStart;
    };
    const Case cases[] = {
        {"server down", [] { ConnectorSettings.FTPHost = "127.0.0.1:1"; },
         "the batch was not delivered: "},
        {"TLS server down", [] { ConnectorSettings.FTPHost = "FTPES://127.0.0.1:1"; },
         "the batch was not delivered: "},
        {"debug mode", [] { ConnectorSettings.DebugMode = true; },
         "debug mode: the upload was skipped"},
        {"no database",
         [this] {
             Db.reset();
             std::filesystem::remove(Dir.Path() + "rpro9.db");
         },
         "the run failed while getting session: "},
    };
    FtpServer ftp;
    Ready(ftp);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorSettings.FTPHost = ftp.HostPort();
        ConnectorSettings.DebugMode = false;
        c.arrange();
        std::string reason;
        EXPECT_EQ(Logic->RunOnce(reason), c.reasonStart.starts_with("debug"));
        const std::vector<TRunRecord> history = ReadRunHistory();
        ASSERT_FALSE(history.empty());
        EXPECT_FALSE(history.back().Delivered);
        EXPECT_EQ(history.back().Reason.substr(0, c.reasonStart.size()), c.reasonStart)
            << history.back().Reason;
        EXPECT_EQ(history.back().Transport,
                  ConnectorSettings.FTPHost.starts_with("FTPES") ? "ftpes" : "ftp");
    }
    EXPECT_EQ(ReadRunHistory().size(), std::size(cases));
}

TEST_F(RunRecord, ADamagedHistoryDoesNotStopARun) {
    AddItems(2, 150);
    FtpServer ftp;
    Ready(ftp);
    const std::string path = RunHistoryPath();
    const std::pair<const char *, std::function<void()>> cases[] = {
        {"garbage", [&] { WriteWholeFile(path, std::string("\0\xff{{{\n[]\n", 10)); }},
        {"torn", [&] { WriteWholeFile(path, "{\"start\":\"2026-"); }},
        {"a folder in its place",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }},
    };
    for (const auto &[name, damage] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(path);
        damage();
        std::string reason;
        EXPECT_TRUE(Logic->RunOnce(reason)) << reason;
    }
    DoneLogging(); // the writer thread has written every line
    const std::vector<TLogLine> lines = ReadLogDirLines(Dir.Path() + "logs");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const TLogLine &l) {
        return l.Tag == LogTagWarning &&
               l.Message.starts_with("The run was not recorded in the run history: ");
    }));
}

TEST_F(RunRecord, ASuddenDropIsLoggedAndReported) {
    AddItems(2, 150);
    LocalHttpServer support([](const THttpRequest &) { return SupportSuccess(); });
    SetSupportEndpoint("127.0.0.1", std::to_string(support.Port()));
    FtpServer ftp;
    Ready(ftp);
    WriteHistory({1000, 990, 1010, 1000});
    std::string reason;
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;
    // A steady history after that run: no alert for the same count.
    WriteHistory({150, 150, 150, 150});
    ASSERT_TRUE(Logic->RunOnce(reason)) << reason;

    const std::string text =
        "The number of processed records was 150, below half of 1000, the median of the last "
        "delivered runs";
    DoneLogging(); // the writer thread has written every line
    const std::vector<TLogLine> lines = ReadLogDirLines(Dir.Path() + "logs");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         TLogLine{LogTagWarning, "Connector.ScanInventory", text}),
              1);
    ASSERT_EQ(support.Requests().size(), 1u);
    TLogRequest request;
    request.SetAsString(support.Requests()[0].Body);
    EXPECT_EQ(request.LogMessage(), text);
    EXPECT_EQ(request.Level(), 1);
    EXPECT_EQ(request.Area(), "Connector.ScanInventory");
}

} // namespace
