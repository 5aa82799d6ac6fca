// Our provider: connection strings, datasets read forward with named
// parameters and nulls, and connections of other threads.
#include "RProTestSupport.h"
#include "uVarnelBackend.h"

#include <QSqlQuery>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

class ConnectionTest : public RProFixture {
protected:
    void SetUp() override {
        RProFixture::SetUp();
        FDb = FDir.File("t.db");
        SqliteExec(FDb, "create table t (id integer, name text, qty number, note text);"
                        "insert into t values (1, 'one', 1.5, null), (2, 'two, ''2''', -3, 'x'),"
                        " (3, null, 0, 'y'), (4, 'four', null, null);");
        RegisterProvider("Test.Provider", {{"Backend", "SQLite"}, {"Database", FDb}});
        FConn.SetConnectionString("Provider=Test.Provider;Data Source=anything;User Id=u;Password=p;");
        FConn.Open();
    }
    std::string FDb;
    TVarnelConnection FConn;
};

TEST(ConnectionString, SplitsIntoItsParts) {
    const auto p = ParseConnectionString(
        "Provider=OraOLEDB.Oracle;Data Source=(DESCRIPTION=(A=b));;User Id=reason;Password=pw;");
    EXPECT_EQ(p.Provider, "OraOLEDB.Oracle");
    EXPECT_EQ(p.DataSource, "(DESCRIPTION=(A=b))");
    EXPECT_EQ(p.UserId, "reason");
    EXPECT_EQ(p.Password, "pw");
    EXPECT_THROW(ParseConnectionString("Data Source=x;User Id=y;"), EDatabaseError);
}

TEST_F(ConnectionTest, ReadsRowsForwardWithValuesAndNulls) {
    TVarnelDataset q(FConn);
    q.SetSQL("select id, name, qty, note from t where id >= :From and id <= :to order by id");
    q.SetParam("from", 2);
    q.SetParam("TO", 4);
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    struct Expected {
        int id;
        const char *name; // nullptr: null
        std::optional<double> qty;
    };
    const std::vector<Expected> expected = {
        {2, "two, '2'", -3}, {3, nullptr, 0}, {4, "four", std::nullopt}};
    for (const auto &e : expected) {
        SCOPED_TRACE(e.id);
        ASSERT_FALSE(q.Eof());
        EXPECT_EQ(q.FieldByName("ID").toInt(), e.id);
        const QVariant name = q.FieldByName("name");
        if (e.name)
            EXPECT_EQ(name.toString().toStdString(), e.name);
        else
            EXPECT_TRUE(name.isNull());
        const QVariant qty = q.FieldByName("qty");
        if (e.qty)
            EXPECT_EQ(qty.toDouble(), *e.qty);
        else
            EXPECT_TRUE(qty.isNull());
        q.Next();
    }
    EXPECT_TRUE(q.Eof());
    EXPECT_FALSE(q.IsEmpty());
    EXPECT_THROW(q.FieldByName("id"), EDatabaseError); // no current row
    q.Next();                                           // stays at the end
    EXPECT_TRUE(q.Eof());
}

TEST_F(ConnectionTest, RefusesWhatItCannotDoFaithfully) {
    TVarnelDataset q(FConn);
    q.SetSQL("select id from t where id = :id");
    EXPECT_THROW(q.SetParam("other", 1), EDatabaseError);
    EXPECT_THROW(q.Open(), EDatabaseError); // :id has no value
    EXPECT_THROW(q.Eof(), EDatabaseError);  // closed
    q.SetParam("id", 9);
    q.Open();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.RecordCount(), 0);
    q.SetParam("id", 1);
    q.Open();
    EXPECT_THROW(q.FieldByName("nosuch"), EDatabaseError);

    // The Retail Pro database is only ever read.
    TVarnelDataset w(FConn);
    w.SetSQL("delete from t");
    EXPECT_THROW(w.Open(), EDatabaseError);
    TVarnelDataset check(FConn);
    check.SetSQL("select count(*) as n from t");
    check.Open();
    EXPECT_EQ(check.FieldByName("n").toInt(), 4);
}

// The dataset reads SQLite's rows itself; every kind of value must come
// out as Qt's SQLite driver gives it, text that is not valid UTF-8
// included, and errors must be worded as there.
TEST_F(ConnectionTest, ValuesAndErrorsAreThoseOfQtsDriver) {
    SqliteExec(FDb, "create table v (k integer, x);"
                    "insert into v values (1, 42), (2, -9223372036854775807 - 1), (3, 2.5),"
                    " (4, 1e300), (5, 'plain'), (6, 'caf' || char(233) || ' ' || char(8364)),"
                    " (7, cast(x'41a0ff42c380e282' as text)), (8, x'00ff10'), (9, null),"
                    " (10, ''), (11, cast(x'410042' as text)), (12, '  12/31/2024 ');");
    TVarnelConnection conn;
    conn.SetConnectionString(FConn.ConnectionString());
    conn.Open();
    TVarnelDataset q(conn);
    q.SetSQL("select k, x, typeof(x) as t from v where k >= :first order by k");
    q.SetParam("first", 1);
    q.Open();

    QSqlDatabase qt = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "qt-reference");
    {
        qt.setDatabaseName(QString::fromStdString(FDb));
        ASSERT_TRUE(qt.open());
        QSqlQuery ref(qt);
        ref.setForwardOnly(true);
        ASSERT_TRUE(ref.exec("select k, x, typeof(x) as t from v order by k"));
        int rows = 0;
        while (ref.next()) {
            SCOPED_TRACE(ref.value(0).toInt());
            ASSERT_FALSE(q.Eof());
            for (int i = 0; i < 3; ++i) {
                const QVariant ours = q.FieldByIndex(i), theirs = ref.value(i);
                EXPECT_EQ(ours.typeId(), theirs.typeId()) << i;
                EXPECT_EQ(ours.isNull(), theirs.isNull()) << i;
                EXPECT_EQ(ours, theirs) << i << " " << ours.toString().toStdString();
                // The shortcuts answer exactly where the value is 7-bit
                // text or a number, and give what the QVariant holds.
                const QString text = theirs.toString();
                const bool sevenBit = theirs.typeId() == QMetaType::QString && !theirs.isNull() &&
                                      std::all_of(text.begin(), text.end(),
                                                  [](QChar c) { return c.unicode() < 0x80; });
                std::string direct = "untouched";
                EXPECT_EQ(q.FieldText7Bit(i, direct), sevenBit) << i;
                EXPECT_EQ(direct, sevenBit ? theirs.toString().toStdString() : "untouched") << i;
                const bool isNumber = theirs.typeId() == QMetaType::LongLong ||
                                      theirs.typeId() == QMetaType::Double;
                double number = -1;
                EXPECT_EQ(q.FieldNumber(i, number), isNumber) << i;
                EXPECT_EQ(number, isNumber ? theirs.toDouble() : -1) << i;
            }
            q.Next();
            ++rows;
        }
        EXPECT_EQ(rows, 12);
        EXPECT_TRUE(q.Eof());
        qt.close();
    }
    qt = QSqlDatabase();
    QSqlDatabase::removeDatabase("qt-reference");

    TVarnelDataset bad(conn);
    bad.SetSQL("select nosuch from v");
    try {
        bad.Open();
        ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError &e) {
        EXPECT_STREQ(e.what(),
                     "Preparing the statement: Unable to execute statement (no such column: nosuch)");
    }
    bad.SetSQL("select abs(x) from v where k = 2"); // overflows at the first row
    try {
        bad.Open();
        ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError &e) {
        EXPECT_STREQ(e.what(), "Running the statement: Unable to fetch row (integer overflow)");
    }
}

TEST_F(ConnectionTest, AnErrorWhileReadingIsNotTakenForTheEnd) {
    SqliteExec(FDb, "create table big (v integer); insert into big values (1), (2),"
                    " (-9223372036854775807 - 1), (4);");
    TVarnelConnection conn; // a fresh connection sees the new table
    conn.SetConnectionString(FConn.ConnectionString());
    conn.Open();
    TVarnelDataset q(conn);
    q.SetSQL("select abs(v) as a from big order by rowid");
    q.Open();
    EXPECT_EQ(q.FieldByName("a").toLongLong(), 1);
    q.Next();
    EXPECT_EQ(q.FieldByName("a").toLongLong(), 2);
    EXPECT_THROW(q.Next(), EDatabaseError); // integer overflow in the third row
}

TEST_F(ConnectionTest, TheFileIsReadThroughAMappingOfItsWholeSizeAndSortsWithAHelperThread) {
    // Padding makes the file larger than SQLite's default mapping (none).
    SqliteExec(FDb, "create table pad (v text); insert into pad select zeroblob(200000);");
    TVarnelConnection conn;
    conn.SetConnectionString(FConn.ConnectionString());
    conn.Open();
    TVarnelDataset q(conn);
    q.SetSQL("pragma mmap_size");
    q.Open();
    const auto size = std::filesystem::file_size(FDb);
    EXPECT_GT(size, 200000u);
    EXPECT_EQ(q.FieldByIndex(0).toULongLong(), size);
    EXPECT_EQ(SQLiteMapSize(FDb), size);
    EXPECT_EQ(SQLiteMapSize(FDir.File("missing.db")), 0u);
    q.SetSQL("pragma threads");
    q.Open();
    EXPECT_EQ(q.FieldByIndex(0).toInt(), SQLiteSortThreads());
}

TEST_F(ConnectionTest, ACountAlongsideRunsOnAConnectionOfItsOwn) {
    TVarnelDataset q(FConn);
    q.SetSQL("select id from t where id >= :from order by id desc");
    q.SetParam("from", 2);
    q.SetCountAlongside(true);
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldByIndex(0).toInt(), 4);

    // Reopened after the file went: the open connection still reads it,
    // the counting one cannot connect, so the open connection counts.
    std::filesystem::rename(FDb, FDb + ".gone");
    q.Open();
    EXPECT_EQ(q.FieldByIndex(0).toInt(), 4);
    EXPECT_EQ(q.RecordCount(), 3);
    q.SetCountAlongside(false);
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    std::filesystem::rename(FDb + ".gone", FDb);
}

TEST_F(ConnectionTest, AnOpenDatasetOutlivesItsConnection) {
    auto conn = std::make_unique<TVarnelConnection>();
    conn->SetConnectionString(FConn.ConnectionString());
    conn->Open();
    TVarnelDataset q(*conn);
    q.SetSQL("select id from t order by id");
    q.Open();
    conn.reset();
    int sum = 0;
    for (; !q.Eof(); q.Next())
        sum += q.FieldByName("id").toInt();
    EXPECT_EQ(sum, 10);
    EXPECT_THROW(q.Open(), EDatabaseError); // the connection is gone
}

TEST_F(ConnectionTest, OtherThreadsUseConnectionsOfTheirOwn) {
    TVarnelDataset q(FConn);
    q.SetSQL("select name from t where id = :id");
    q.SetParam("id", 4);
    std::string wrongThread, ownConnection;
    std::thread([&] {
        try {
            q.Open();
        } catch (const EDatabaseError &e) {
            wrongThread = e.what();
        }
        try {
            q.OpenOnOwnConnection();
        } catch (const std::exception &e) {
            ownConnection = e.what();
        }
    }).join();
    EXPECT_NE(wrongThread.find("belongs to another thread"), std::string::npos) << wrongThread;
    EXPECT_EQ(ownConnection, "");
    ASSERT_TRUE(q.Active());
    EXPECT_EQ(q.FieldByName("name").toString().toStdString(), "four"); // read on this thread

    std::string cloneName;
    std::thread([&] {
        auto clone = FConn.CloneForThisThread();
        TVarnelDataset c(*clone);
        c.SetSQL("select name from t where id = :id");
        c.SetParam("id", 1);
        c.Open();
        cloneName = c.FieldByName("name").toString().toStdString();
    }).join();
    EXPECT_EQ(cloneName, "one");
}

TEST_F(ConnectionTest, AnUnregisteredProviderAndAMissingFileAreNamed) {
    TVarnelConnection c;
    c.SetConnectionString("Provider=No.Such.Provider;Data Source=x;");
    try {
        c.Open();
        ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Provider \"No.Such.Provider\" is not registered: no key "
                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\No.Such."
                  "Provider and no ODBC driver of that name");
    }
    EXPECT_FALSE(c.Connected());
    RegisterProvider("Gone", {{"Backend", "sqlite"}, {"Database", FDir.File("gone.db")}});
    c.SetConnectionString("Provider=Gone;");
    EXPECT_THROW(c.Open(), EDatabaseError);
    EXPECT_FALSE(std::filesystem::exists(FDir.File("gone.db"))); // never created
}

} // namespace

TEST(CountingText, LeavesOutOnlyTheSortingThatCannotChangeTheCount) {
    const std::pair<const char *, const char *> cases[] = {
        {"select a from t order by a", "select count(*) from (select a from t) counted_rows"},
        {"select * from (select a from t where b = 1 order by c asc, d desc)",
         "select count(*) from (select * from (select a from t where b = 1)) counted_rows"},
        {"select a from t ORDER  BY nvl(a, 0), b", "select count(*) from (select a from t) counted_rows"},
        {"select a from t order by a limit 5",
         "select count(*) from (select a from t order by a limit 5) counted_rows"},
        {"select row_number() over (order by a) as rn from t order by rn",
         "select count(*) from (select row_number() over (order by a) as rn from t) counted_rows"},
        {"select 'order by x' as s, \"order\" from t",
         "select count(*) from (select 'order by x' as s, \"order\" from t) counted_rows"},
        {"select border, bordered_by from t", "select count(*) from (select border, bordered_by from t) counted_rows"},
    };
    for (const auto &[sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(CountingText(sql), expected);
    }
}

TEST(JoinsCountingText, CountsTheJoinsAndFiltersOfTheInventoryShapeOnly) {
    const std::pair<const char *, const char *> cases[] = {
        {"select a, b + c as d from ( select x.a, (select sum(q) from o where o.k = x.k) b, 1 c"
         " from x join y on y.k = x.k where x.s = :s order by x.v asc, (x.w) ) n",
         "select count(*) from x join y on y.k = x.k where x.s = :s"},
        {"select a from (select a from t)", "select count(*) from t"},
        // Shapes where the select list or the clauses decide the rows.
        {"select a from t order by a", ""},
        {"select distinct a from (select a from t)", ""},
        {"select sum(a) from (select a from t)", ""},
        {"select a from (select distinct a from t)", ""},
        {"select a from (select a from t group by a)", ""},
        {"select a from (select a from t union all select a from u)", ""},
        {"select a from (select a from t order by a fetch first 5 rows only)", ""},
        {"select a from (select a from t) n where a > 1", ""},
        {"select a from (select a from t) n, u", ""},
    };
    for (const auto &[sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(JoinsCountingText(sql), expected);
    }
    // The inventory statements count their joins and filters without a
    // subquery of their select lists (their rows are counted in the forms'
    // tests).
    for (const char *form : {SQLInventoryFormA, SQLInventoryFormB, SQLInventoryFormC}) {
        const std::string count = JoinsCountingText(form);
        SCOPED_TRACE(count);
        EXPECT_EQ(count.rfind("select count(*) from inventory inv join invn_sbs invsbs", 0), 0u);
        EXPECT_EQ(count.find("select", 1), std::string::npos);
        EXPECT_EQ(count.find("order"), std::string::npos);
        EXPECT_NE(count.find("invqty.store_no = :store_no and invsbs.active=1"), std::string::npos);
    }
}
