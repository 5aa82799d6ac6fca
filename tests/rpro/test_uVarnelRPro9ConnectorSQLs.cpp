// The Retail Pro statements, the shared session and the query operations,
// on SQLite databases built with the demo generator's schema.
#include "ExpectedStatements.h"
#include "RProTestSupport.h"
#include "uHVOraUtils.h"

#include <QThread>

#include <filesystem>
#include <map>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------
// A small Retail Pro database whose committed quantities are worked out by
// hand below. "Today" is 2024-03-05 (the fixture's clock).

void BuildHandFixture(const std::string &file, bool localUPC, const std::string &build) {
    CreateRProSchema(file, localUPC);
    auto sbsRow = [&](const std::string &sid, int sbs, const std::string &local,
                      const std::string &d1, const std::string &d2, int active,
                      const std::string &vend) {
        return "insert into invn_sbs (item_sid, sbs_no, " + std::string(localUPC ? "local_upc, " : "") +
               "description1, description2, active, vend_code) values (" + sid + ", " +
               std::to_string(sbs) + ", " + (localUPC ? local + ", " : "") + d1 + ", " + d2 +
               ", " + std::to_string(active) + ", '" + vend + "');";
    };
    std::string sql =
        "insert into version values (0, '9', '" + build + "'), (1, 'POS', 'x');"
        "insert into controller values (1, 1, 1, 1), (2, 1, 2, 0);"
        "insert into subsidiary values (1, 'Main'), (2, 'Second');"
        "insert into store values (1, 1, 'S01', 'First', 1), (1, 2, 'S02', 'Second', 1),"
        " (2, 1, 'T01', 'Other sbs', 1);"
        "insert into inventory (item_sid, upc) values (101, '0101'), (102, null), (103, '0103'),"
        " (104, '0104'), (105, '0105');" +
        sbsRow("101", 1, "'L101'", "'Men''s shirt, blue'", "null", 1, "V1") +
        sbsRow("102", 1, "'L102'", "null", "null", 1, "V0") +
        sbsRow("103", 1, "'L103'", "'inactive'", "null", 0, "V0") +
        sbsRow("104", 1, "'L104'", "'no row for store 1'", "null", 1, "V0") +
        sbsRow("105", 1, "null", "'d'", "'e'", 1, "V2") +
        sbsRow("101", 2, "'L101'", "'other sbs'", "null", 1, "V1") +
        "insert into invn_sbs_qty values (101, 1, 1, 10), (102, 1, 1, 0), (103, 1, 1, 4),"
        " (104, 1, 2, 8), (105, 1, 1, -3), (101, 1, 2, 50), (101, 2, 1, 70);"
        // Sales orders: (sid, type, status, active, store, sbs, cancel date)
        "insert into so (so_sid, so_type, Status, active, store_no, sbs_no, cancel_date) values"
        " (1, 0, 0, 1, 1, 1, null),"                   // counts
        " (2, 1, 2, 1, 1, 1, '2024-03-06 00:00:00'),"  // status bit 0 clear, future: counts
        " (3, 2, 0, 1, 1, 1, '2024-03-05 08:00:00'),"  // earlier today: counts
        " (4, 3, 0, 1, 1, 1, null),"                   // type 3
        " (5, 0, 1, 1, 1, 1, null),"                   // status bit 0 set
        " (6, 0, 3, 1, 1, 1, null),"                   // status bit 0 set
        " (7, 0, 0, 1, 1, 1, '2024-03-04 23:59:59'),"  // cancelled yesterday
        " (8, 0, 0, 0, 1, 1, null),"                   // inactive
        " (9, 0, 0, null, 1, 1, null),"                // active unknown
        " (10, 0, 0, 1, 2, 1, null),"                  // store 2
        " (11, 0, 0, 1, 1, 2, null);"                  // subsidiary 2
        "insert into so_item (so_sid, item_pos, item_sid, ord_qty, sent_qty) values"
        " (1, 1, 101, 3, 1),"      // 2
        " (1, 2, 101, 5, 5),"      // ordered = sent: not counted
        " (1, 3, 101, null, 2),"   // -2 (a missing ordered quantity counts as 0)
        " (1, 4, 105, 2, 0),"      // item 105: 2
        " (2, 1, 101, 4, 0),"      // 4
        " (3, 1, 101, 1, null),"   // 1
        " (4, 1, 101, 5, 0), (5, 1, 101, 7, 0), (6, 1, 101, 11, 0), (7, 1, 101, 13, 0),"
        " (8, 1, 101, 17, 0), (9, 1, 101, 19, 0),"
        " (10, 1, 101, 8, 0),"     // store 2: 8
        " (11, 1, 101, 37, 0);"    // subsidiary 2, store 1: 37
        // Transfer orders: (sid, from store, sbs, held, active)
        "insert into tord values (1, 1, 1, 0, 1), (2, 1, 1, 1, 1), (3, 1, 1, null, 1),"
        " (4, 1, 1, 0, 0), (5, 2, 1, 0, 1);"
        "insert into tord_item values (1, 1, 101), (2, 1, 101), (3, 1, 101), (4, 1, 101),"
        " (5, 1, 101);"
        "insert into tord_qty values"
        " (1, 1, 2, 6, 2),"    // to store 2: 4
        " (1, 1, 1, 9, 0),"    // row for the sending store itself: not counted
        " (1, 1, 3, 2, 2),"    // fully sent
        " (2, 1, 2, 23, 0),"   // held
        " (3, 1, 2, 3, null)," // held unknown counts as not held: 3
        " (4, 1, 2, 29, 0),"   // inactive
        " (5, 1, 1, 31, 0);";  // from store 2 to store 1: 31 for store 2
    SqliteExec(file, sql);
}

struct Row {
    std::string sid, code, upc, local, desc1, desc2;
    double oh, committed, avail;
};

std::vector<Row> ReadAll(TVarnelDataset &q) {
    std::vector<Row> rows;
    for (; !q.Eof(); q.Next()) {
        auto text = [&](const char *f) {
            const QVariant v = q.FieldByName(f);
            return v.isNull() ? std::string("<null>") : v.toString().toStdString();
        };
        rows.push_back({text("item_sid"), text("store_code"), text("upc"), text("local_upc"),
                        text("desc1"), text("desc2"), q.FieldByName("ohqty").toDouble(),
                        q.FieldByName("committedqty").toDouble(),
                        q.FieldByName("availqty").toDouble()});
    }
    return rows;
}

class InventoryTest : public RProFixture {
protected:
    void Open(bool localUPC, const std::string &build) {
        const std::string db = FDir.File("hand.db");
        BuildHandFixture(db, localUPC, build);
        RegisterProvider("OraOLEDB.Oracle", {{"Backend", "SQLite"}, {"Database", db}});
        ConnectorSettings.DBHostName = "dbhost"; // no tnsnames.ora needed
        GetSession();
        DoesLocalUPCExist(*RProConnection());
    }
};

// Every statement as the operations hand it to the database, in the order
// they run, for each form of the inventory statement.
class Statements : public InventoryTest {
protected:
    void TearDown() override {
        SetStatementObserver(nullptr);
        InventoryTest::TearDown();
    }
};

TEST_F(Statements, AreTheRetailProTextsCharacterForCharacter) {
    // Form C is form B with the UPC standing in for the local UPC: in the
    // column list, and (unlike the text as first written, which cannot run
    // where the column is missing) in the order.
    std::string formC = ExpectedFormCAsWritten;
    const std::string order = "invsbs.local_upc asc )";
    ASSERT_EQ(formC.substr(formC.size() - order.size()), order);
    formC.replace(formC.size() - order.size(), order.size(), "inv.upc asc )");

    std::mutex lock; // the store list opens on a thread of its own
    std::vector<std::string> ran;
    SetStatementObserver([&](const std::string &sql) {
        std::lock_guard guard(lock);
        ran.push_back(sql);
    });
    const std::vector<std::tuple<bool, std::string, std::string>> forms = {
        {true, "9.30.1.12", ExpectedFormA},
        {true, "9.20.0.5", ExpectedFormB},
        {false, "9.20.0.5", formC},
    };
    for (const auto &[localUPC, build, inventory] : forms) {
        SCOPED_TRACE(build + (localUPC ? " with" : " without") + " local UPCs");
        Open(localUPC, build); // runs the local UPC probe
        std::string schema, version;
        GetRProVersion(*RProConnection(), schema, version);
        int sbs = 0, store = 0;
        GetSbsAndStoreNo(*RProConnection(), sbs, store);
        auto q = OpenQueryOnInventory(*RProConnection(), 1, 1, 0); // reads the version first
        q.reset();
        q = OpenQueryOnStores(*RProConnection());
        ASSERT_TRUE(q->Active());
        q.reset();
        const std::vector<std::string> expected = {ExpectedLocalUPCProbe, ExpectedVersion,
                                                   ExpectedSbsAndStoreNo, ExpectedVersion,
                                                   inventory, ExpectedStores};
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(ran, expected);
            ran.clear();
        }
        ReleaseSession();
        ResetRProQueryState();
    }
}

TEST_F(InventoryTest, CommittedAndAvailableQuantitiesInEveryForm) {
    struct Form {
        const char *name;
        bool localUPC;
        std::string build;
        const char *sql;
    };
    const std::vector<Form> forms = {
        {"A", true, "9.30.1.12", SQLInventoryFormA},
        {"B", true, "9.20.0.5", SQLInventoryFormB},
        {"C", false, "9.20.0.5", SQLInventoryFormC},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(std::string("form ") + f.name);
        Open(f.localUPC, f.build);
        // Subsidiary 1, store 1. Item 101: sales orders 2 + 4 + 1 - 2 = 5,
        // transfers 4 + 3 = 7, committed 12, on hand 10, available -2.
        // Item 102: nothing committed. Item 105: sales order 2, on hand -3.
        // Items 103 (inactive) and 104 (no row for store 1) are not listed.
        auto q = OpenQueryOnInventory(*RProConnection(), 1, 1, 0);
        EXPECT_EQ(q->SQL(), f.sql);
        EXPECT_EQ(q->RecordCount(), 3) << "the count runs without the sorting";
        const std::string l101 = f.localUPC ? "L101" : "0101";
        const std::string l102 = f.localUPC ? "L102" : "<null>";
        const std::string l105 = f.localUPC ? "<null>" : "0105";
        std::vector<Row> expected = {
            {"102", "S01", "<null>", l102, "<null>", "<null>", 0, 0, 0},
            {"101", "S01", "0101", l101, "Men's shirt, blue", "<null>", 10, 12, -2},
            {"105", "S01", "0105", l105, "d", "e", -3, 2, -5},
        };
        const auto rows = ReadAll(*q);
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(expected[i].sid);
            EXPECT_EQ(rows[i].sid, expected[i].sid);
            EXPECT_EQ(rows[i].code, expected[i].code);
            EXPECT_EQ(rows[i].upc, expected[i].upc);
            EXPECT_EQ(rows[i].local, expected[i].local);
            EXPECT_EQ(rows[i].desc1, expected[i].desc1);
            EXPECT_EQ(rows[i].desc2, expected[i].desc2);
            EXPECT_EQ(rows[i].oh, expected[i].oh);
            EXPECT_EQ(rows[i].committed, expected[i].committed);
            EXPECT_EQ(rows[i].avail, expected[i].avail);
        }
        q.reset();

        // Store 2: item 101 has sales order 8 and the transfer from store 2
        // of 31, on hand 50; item 104 nothing committed.
        q = OpenQueryOnInventory(*RProConnection(), 1, 2, 0);
        const auto rows2 = ReadAll(*q);
        ASSERT_EQ(rows2.size(), 2u);
        EXPECT_EQ(rows2[0].sid, "104");
        EXPECT_EQ(rows2[0].avail, 8);
        EXPECT_EQ(rows2[1].sid, "101");
        EXPECT_EQ(rows2[1].committed, 39);
        EXPECT_EQ(rows2[1].avail, 11);
        q.reset();

        // Subsidiary 2, store 1: only its own sales order.
        q = OpenQueryOnInventory(*RProConnection(), 2, 1, 0);
        const auto rows3 = ReadAll(*q);
        ASSERT_EQ(rows3.size(), 1u);
        EXPECT_EQ(rows3[0].code, "T01");
        EXPECT_EQ(rows3[0].committed, 37);
        EXPECT_EQ(rows3[0].avail, 33);
        q.reset();

        ReleaseSession();
        ResetRProQueryState();
    }
}

TEST_F(InventoryTest, FormCAsFirstWrittenCannotRunWithoutLocalUPCs) {
    Open(false, "9.20.0.5");
    TVarnelDataset q(*RProConnection());
    q.SetSQL(ExpectedFormCAsWritten);
    for (const char *p : {"sbs_no1", "sbs_no2", "sbs_no3", "store_no"})
        q.SetParam(p, 1);
    EXPECT_THROW(q.Open(), EDatabaseError);
}

TEST_F(InventoryTest, TheBuildVersionChoosesTheForm) {
    const std::vector<std::tuple<std::string, bool, const char *>> cases = {
        {"9.30.0.1", true, SQLInventoryFormA},  {"9.3.1", true, SQLInventoryFormA},
        {"9.30", true, SQLInventoryFormA},     {"9.2.0", true, SQLInventoryFormB},
        {"9.40.1", true, SQLInventoryFormB},    {"", true, SQLInventoryFormB},
        {"9.20.1", false, SQLInventoryFormC},   {"", false, SQLInventoryFormC},
    };
    for (const auto &[build, local, sql] : cases) {
        SCOPED_TRACE(build + (local ? " with" : " without") + " local UPC");
        Open(local, build);
        EXPECT_EQ(DoesLocalUPCExist(*RProConnection()), local);
        auto q = OpenQueryOnInventory(*RProConnection(), 1, 1, 0);
        EXPECT_EQ(q->SQL(), sql);
        EXPECT_EQ(BuildVersion(), build);
        q.reset();
        ReleaseSession();
        ResetRProQueryState();
    }
}

TEST_F(InventoryTest, LogsTheParametersAndTheStatement) {
    Open(true, "9.20.0.5");
    auto q = OpenQueryOnInventory(*RProConnection(), 2, 5, EncodeDateTime(2024, 1, 2, 3, 4, 5));
    const auto log = LoggedMessages("OpenQueryOnInventory");
    const std::vector<std::string> expected = {
        "BEGIN",
        "ASbsNo..............2",
        "AStoreNo............5",
        "ASince..............01/02/2024 03:04:05",
        "Instantiating Oracle dataset",
        "Retrieving RPro version",
        "SQL: [" + std::string(SQLInventoryFormB), // the line end, then "]"
        "opening result set",
        "result set open.",
        "END",
    };
    EXPECT_EQ(log, expected);
    EXPECT_NE(ReadWholeFile(FDir.File("logs/rprotest_20240305.log"))
                  .find("SQL: [" + std::string(SQLInventoryFormB) + "\r\n]"),
              std::string::npos);
}

TEST_F(InventoryTest, AFailingOpenLogsTheStatementAndRaises) {
    Open(true, "9.20.0.5");
    SqliteExec(FDir.File("hand.db"), "drop table tord_qty;");
    // The connection still has the old schema cached; a new session sees
    // the change.
    ReleaseSession();
    GetSession();
    EXPECT_THROW(OpenQueryOnInventory(*RProConnection(), 1, 1, 0), EDatabaseError);
    const auto log = LoggedMessages("*");
    bool statementLogged = false, exceptionLogged = false;
    for (const auto &m : log) {
        statementLogged |= m == "SQL=[" + std::string(SQLInventoryFormB) + "]";
        exceptionLogged |= m.rfind("EDatabaseError in OpenQueryOnInventory: ", 0) == 0;
    }
    EXPECT_TRUE(statementLogged);
    EXPECT_TRUE(exceptionLogged);
}

TEST_F(InventoryTest, VersionAndLocalStore) {
    Open(true, "9.30.7");
    std::string schema, build;
    GetRProVersion(*RProConnection(), schema, build);
    EXPECT_EQ(schema, "9");
    EXPECT_EQ(build, "9.30.7");
    int sbs = 0, store = 0;
    GetSbsAndStoreNo(*RProConnection(), sbs, store);
    EXPECT_EQ(sbs, 1);
    EXPECT_EQ(store, 1);

    SqliteExec(FDir.File("hand.db"), "delete from version; update controller set is_local = 0;");
    GetRProVersion(*RProConnection(), schema, build);
    EXPECT_EQ(schema, "");
    EXPECT_EQ(build, "");
    EXPECT_THROW(GetSbsAndStoreNo(*RProConnection(), sbs, store), EConvertError);
    SqliteExec(FDir.File("hand.db"), "update controller set is_local = 1, store_no = null;");
    EXPECT_THROW(GetSbsAndStoreNo(*RProConnection(), sbs, store), EConvertError);

    const auto log = LoggedMessages("*");
    EXPECT_NE(std::find(log.begin(), log.end(), "Build version  = 9.30.7"), log.end());
}

// ---------------------------------------------------------------------------
// Session

class SessionTest : public RProFixture {};

TEST_F(SessionTest, IsSharedByCountAndConnectsAnewAfterTheLastRelease) {
    MakeDemoRoot({.Items = 20});
    GetSession();
    TVarnelConnection *first = RProConnection();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Connected());
    GetSession();
    EXPECT_EQ(RProConnection(), first);
    EXPECT_EQ(SessionRefCount(), 2);
    ReleaseSession();
    EXPECT_EQ(RProConnection(), first);
    EXPECT_TRUE(first->Connected());
    ReleaseSession();
    EXPECT_EQ(RProConnection(), nullptr);
    EXPECT_EQ(SessionRefCount(), 0);
    GetSession();
    ASSERT_NE(RProConnection(), nullptr);
    ReleaseSession();
    const auto log = LoggedMessages("GetSession");
    EXPECT_EQ(std::count(log.begin(), log.end(), "Instantiating session"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Session already exists, exiting"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Session reference counter is zero, freeing session..."),
              2);
}

TEST_F(SessionTest, BuildsTheConnectionStringFromTnsnamesOrTheHost) {
    MakeDemoRoot({.Items = 20});
    GetSession();
    EXPECT_EQ(RProConnection()->ConnectionString(),
              "Provider=OraOLEDB.Oracle;Data Source=(DESCRIPTION =    (ADDRESS_LIST =      "
              "(ADDRESS = (PROTOCOL = TCP)(HOST = localhost)(PORT = 1521))    )    (CONNECT_DATA "
              "=      (SERVICE_NAME = RPROODS)    )  );;User Id=reason;Password=reason;");
    ReleaseSession();
    ConnectorSettings.DBHostName = "rpro-db.example";
    GetSession();
    EXPECT_EQ(RProConnection()->ConnectionString(),
              ConstructOracleADOConnectionString("RPROODS", RProUserName, RProPassword, 1521,
                                                 "rpro-db.example"));
    ReleaseSession();
}

TEST_F(SessionTest, AFailedConnectLeavesNothingBehindAndTheNextOneCanConnect) {
    MakeDemoRoot({.Items = 20});
    const std::string db = FDir.File("demo/rpro9.db");
    std::filesystem::rename(db, db + ".away");
    try {
        GetSession();
        ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(std::string(e.what()), "Database file \"" + db +
                                             "\" of provider \"OraOLEDB.Oracle\" does not exist");
    }
    EXPECT_EQ(RProConnection(), nullptr);
    EXPECT_EQ(SessionRefCount(), 0);

    std::filesystem::rename(db + ".away", db);
    GetSession();
    EXPECT_TRUE(RProConnection()->Connected());
    EXPECT_EQ(SessionRefCount(), 1);
    ReleaseSession();

    const auto log = LoggedMessages("*");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "EDatabaseError in GetSession: Database file \"" + db +
                            "\" of provider \"OraOLEDB.Oracle\" does not exist"),
              log.end());
}

TEST_F(SessionTest, AWrongProviderRegistrationIsReportedClearly) {
    MakeDemoRoot({.Items = 20});
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
        cases = {
            {{{"Backend", "Jet"}},
             "Provider \"OraOLEDB.Oracle\" has the unknown backend \"Jet\" in "
             "HKEY_LOCAL_MACHINE\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\OraOLEDB.Oracle "
             "(expected SQLite or ODBC)"},
            {{{"Backend", "SQLite"}},
             "Provider \"OraOLEDB.Oracle\" has no Database value in "
             "HKEY_LOCAL_MACHINE\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\OraOLEDB.Oracle"},
        };
    for (const auto &[values, message] : cases) {
        SCOPED_TRACE(message);
        RegisterProvider("OraOLEDB.Oracle", values);
        try {
            GetSession();
            ADD_FAILURE() << "no exception";
        } catch (const EDatabaseError &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(SessionRefCount(), 0);
    }
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.DeleteKey("\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\OraOLEDB.Oracle");
    try {
        GetSession();
        ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Provider \"OraOLEDB.Oracle\" is not registered: no key "
                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\OraOLEDB."
                  "Oracle and no ODBC driver of that name");
    }
}

TEST_F(SessionTest, MissingOracleClientIsReportedThroughGetSession) {
    // No registry at all, no host configured.
    try {
        GetSession();
        ADD_FAILURE() << "no exception";
    } catch (const EOracleConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "Registry key \"ORACLE\" could not be found in GetOracleBase");
    }
    EXPECT_EQ(RProConnection(), nullptr);
}

// ---------------------------------------------------------------------------
// The store list, opened on a thread of its own

class StoresTest : public RProFixture {};

TEST_F(StoresTest, OpensOnAWorkerThreadAndComesBackReadable) {
    MakeDemoRoot({.Subsidiaries = 2, .Stores = 3, .Items = 20});
    GetSession();
    auto q = OpenQueryOnStores(*RProConnection());
    EXPECT_FALSE(StoresOpening());
    ASSERT_TRUE(q->Active());
    EXPECT_EQ(q->RecordCount(), 6); // the inactive store of each subsidiary is left out
    std::vector<std::string> seen;
    for (; !q->Eof(); q->Next())
        seen.push_back(q->FieldByName("sbs_no").toString().toStdString() + "." +
                       q->FieldByName("store_no").toString().toStdString() + " " +
                       q->FieldByName("store_code").toString().toStdString() + " " +
                       q->FieldByName("sbs_name").toString().toStdString());
    const std::vector<std::string> expected = {
        "1.1 A01 Varnel Retail",   "1.2 A02 Varnel Retail",   "1.3 A03 Varnel Retail",
        "2.1 B01 Varnel Retail 2", "2.2 B02 Varnel Retail 2", "2.3 B03 Varnel Retail 2"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(BuildVersion(), "9.30.2.187");
    q.reset();
    ReleaseSession();
}

TEST_F(StoresTest, AFailedOpenReturnsAClosedDatasetAndIsLoggedByTheThread) {
    MakeDemoRoot({.Items = 20});
    SqliteExec(FDir.File("demo/rpro9.db"), "drop table subsidiary;");
    GetSession();
    auto q = OpenQueryOnStores(*RProConnection());
    EXPECT_FALSE(q->Active());
    EXPECT_THROW(q->RecordCount(), EDatabaseError);
    q.reset();
    ReleaseSession();
    const auto log = LoggedMessages("*");
    bool threadLogged = false;
    for (const auto &m : log)
        threadLogged |= m.rfind("EDatabaseError in TOpenThread.Execute: ", 0) == 0;
    EXPECT_TRUE(threadLogged);
}

} // namespace
