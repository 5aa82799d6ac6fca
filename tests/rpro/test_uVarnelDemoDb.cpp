// The demo database generator: deterministic for a seed, and a demo root
// that the session finds on its own.
#include "RProTestSupport.h"

#include <map>

namespace {

class DemoDbTest : public RProFixture {};

// The seeds 7 and 8 give three files: a.db and b.db share a seed and must be byte-identical, and
// c.db must differ; the non-empty check keeps two empty files from passing as equal.
TEST_F(DemoDbTest, TheSameSeedGivesTheSameFile) {
    TDemoOptions o;
    o.Items = 400;
    o.Seed = 7;
    GenerateDemoDatabase(FDir.File("a.db"), o);
    GenerateDemoDatabase(FDir.File("b.db"), o);
    o.Seed = 8;
    GenerateDemoDatabase(FDir.File("c.db"), o);
    const std::string a = ReadWholeFile(FDir.File("a.db"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, ReadWholeFile(FDir.File("b.db")));
    EXPECT_NE(a, ReadWholeFile(FDir.File("c.db")));
}

// The demo root is complete: the session finds it through the registry and
// tnsnames.ora, the data has the awkward cases the scan must handle, and
// forms A and B compute the same quantities on it.
TEST_F(DemoDbTest, ADemoRootServesEveryQuery) {
    // Two subsidiaries, three stores and 1500 items; the query below reads subsidiary 1, store 2
    // and must still yield more than 1000 distinct item_sid rows.
    MakeDemoRoot({.Subsidiaries = 2, .Stores = 3, .Items = 1500});
    GetSession();
    int sbs = 0, store = 0;
    GetSbsAndStoreNo(*RProConnection(), sbs, store);
    EXPECT_EQ(sbs, 1);
    EXPECT_EQ(store, 1);
    EXPECT_TRUE(DoesLocalUPCExist(*RProConnection()));

    std::map<std::string, std::vector<double>> formA;
    int blankUpcWithLocal = 0, nullBoth = 0, punctuated = 0, negative = 0, zero = 0, committed = 0;
    // With the demo root's own version row, the inventory query must be built as form A.
    auto q = OpenQueryOnInventory(*RProConnection(), 1, 2, 0);
    EXPECT_EQ(q->SQL(), SQLInventoryFormA);
    for (; !q->Eof(); q->Next()) {
        const QVariant upc = q->FieldByName("upc"), local = q->FieldByName("local_upc");
        const std::string d1 = q->FieldByName("desc1").toString().toStdString();
        // A upc that is present but blank while local_upc holds text is one of the awkward cases
        // the demo data must contain.
        blankUpcWithLocal += !upc.isNull() && upc.toString().trimmed().isEmpty() &&
                             !local.toString().trimmed().isEmpty();
        nullBoth += upc.isNull() && local.isNull();
        punctuated += d1.find_first_of(",'\"") != std::string::npos;
        const double avail = q->FieldByName("availqty").toDouble();
        negative += avail < 0;
        zero += avail == 0;
        committed += q->FieldByName("committedqty").toDouble() != 0;
        // Keyed by item_sid, each entry holds on-hand, committed and available quantities in that
        // order, compared later with form B.
        formA[q->FieldByName("item_sid").toString().toStdString()] = {
            q->FieldByName("ohqty").toDouble(), q->FieldByName("committedqty").toDouble(),
            avail};
    }
    EXPECT_GT(formA.size(), 1000u);
    EXPECT_GT(blankUpcWithLocal, 0);
    EXPECT_GT(nullBoth, 0);
    EXPECT_GT(punctuated, 0);
    EXPECT_GT(negative, 0);
    EXPECT_GT(zero, 0);
    EXPECT_GT(committed, 20);
    q.reset();
    ReleaseSession();

    // Setting component 0's version to 9.20.1 and resetting the query state before a new session
    // makes the next query come out as form B.
    SqliteExec(FDir.File("demo/rpro9.db"), "update version set version = '9.20.1' where component_id = 0;");
    ResetRProQueryState();
    GetSession();
    DoesLocalUPCExist(*RProConnection());
    q = OpenQueryOnInventory(*RProConnection(), 1, 2, 0);
    EXPECT_EQ(q->SQL(), SQLInventoryFormB);
    std::size_t rows = 0;
    for (; !q->Eof(); q->Next(), ++rows) {
        const std::string sid = q->FieldByName("item_sid").toString().toStdString();
        SCOPED_TRACE(sid);
        // Each form B row must match a form A item, and with the row count check below the two
        // sets of items are equal.
        ASSERT_TRUE(formA.count(sid));
        EXPECT_EQ(formA[sid], (std::vector<double>{q->FieldByName("ohqty").toDouble(),
                                                   q->FieldByName("committedqty").toDouble(),
                                                   q->FieldByName("availqty").toDouble()}));
    }
    EXPECT_EQ(rows, formA.size());
    q.reset();
    ReleaseSession();
}

} // namespace
