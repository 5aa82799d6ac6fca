// The store grid of the main window against the demo Retail Pro database:
// filling, the stored choice, reading it back on Save, reloading.
#include "ConfiguratorTestSupport.h"

#include "uHVControlGrid.h"
#include "uVarnelDemoDb.h"
#include "uVarnelIncludePanel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <sqlite3.h>

namespace {

struct TStoreRow {
    std::string SbsNo, SbsName, StoreNo, StoreCode, StoreName;
    bool operator==(const TStoreRow &) const = default;
};

// The active stores as SQLite lists them, by subsidiary and store.
std::vector<TStoreRow> ActiveStores(const std::string &file) {
    sqlite3 *db = nullptr;
    std::vector<TStoreRow> rows;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "select st.sbs_no, sbs.sbs_name, st.store_no, st.store_code, st.store_name"
                       " from store st join subsidiary sbs on sbs.sbs_no = st.sbs_no"
                       " where st.active = 1 order by st.sbs_no, st.store_no",
                       -1, &st, nullptr);
    const auto text = [st](int col) {
        const auto *p = sqlite3_column_text(st, col);
        return p ? std::string(reinterpret_cast<const char *>(p)) : std::string();
    };
    while (st && sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({text(0), text(1), text(2), text(3), text(4)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

void Exec(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class StoreGridTest : public ConfiguratorTest {
protected:
    void MakeDemo() {
        TDemoOptions options;
        options.Subsidiaries = 2;
        options.Stores = 3;
        options.Items = 20;
        WriteDemoRoot(FDir.File("demo"), options);
        FDatabase = FDir.File("demo") + "/" + DemoDatabaseName;
    }

    static TStoreRow RowText(const TfrmVarnelConfig &form, int i) {
        const auto *row = static_cast<const TIncludePanel *>(form.grdIncluded->GetPanel(i));
        const auto s = [](const QLabel *l) { return l->text().toStdString(); };
        return {s(row->txtSbsNo), s(row->txtSbsName), s(row->txtStoreNo), s(row->txtStoreCode),
                s(row->txtStoreName)};
    }
    static bool Checked(const TfrmVarnelConfig &form, int i) {
        return static_cast<const TIncludePanel *>(form.grdIncluded->GetPanel(i))
            ->cbIncluded->isChecked();
    }

    std::string FDatabase;
};

TEST_F(StoreGridTest, TheGridShowsTheActiveStoresWithTheStoredChoice) {
    MakeDemo();
    TConnectorSettings stored;
    stored.IncludedLocations = {"1.2=y", "2.3= Y ", "1.1=N", "2.1=X", "9.9=Y"};
    WriteConfig(stored);

    TfrmVarnelConfig &form = OpenForm();
    EXPECT_TRUE(TakeMessages().empty());
    const std::vector<TStoreRow> expected = ActiveStores(FDatabase);
    ASSERT_EQ(expected.size(), 6u);
    ASSERT_EQ(form.grdIncluded->PanelCount(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(RowText(form, i), expected[static_cast<std::size_t>(i)]) << "row " << i;
        const auto *row = static_cast<const TIncludePanel *>(form.grdIncluded->GetPanel(i));
        EXPECT_EQ(row->txtStoreName->toolTip(), row->txtStoreName->text());
    }
    EXPECT_TRUE(form.StoreGridEnabled());
    EXPECT_TRUE(form.lblInclude->isEnabled());
    // 1.2 "y" and 2.3 " Y " are included; 1.1 N, 2.1 X and the stores not
    // in the list are not.
    const std::vector<bool> checked = {false, true, false, false, false, true};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Checked(form, i), checked[static_cast<std::size_t>(i)]) << "row " << i;
    // The rows take the template's columns.
    const auto *row = static_cast<const TIncludePanel *>(form.grdIncluded->GetPanel(0));
    EXPECT_EQ(row->txtSbsName->geometry().left(), 44);
    EXPECT_EQ(row->txtStoreName->width(), 114);
    EXPECT_EQ(row->cbIncluded->geometry().left(), 468);

    // Save replaces the list with the rows: 9.9 (not in the database) goes.
    static_cast<TIncludePanel *>(form.grdIncluded->GetPanel(2))->cbIncluded->setChecked(true);
    form.btnSave->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Configuration saved"});
    EXPECT_EQ(ConfigValues().at("Included"), "1.1=N|1.2=Y|1.3=Y|2.1=N|2.2=N|2.3=Y");
}

TEST_F(StoreGridTest, WithoutADatabaseSaveKeepsTheStoredChoiceExactly) {
    TConnectorSettings stored;
    stored.IncludedLocations = {"1.2=y", "2.3=Y", "7.7=N"};
    WriteConfig(stored);
    const std::string before = ConfigValues().at("Included");

    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(TakeMessages(),
              std::vector<std::string>{
                  "Unable to connect to Oracle database -- please contact tech support"});
    EXPECT_FALSE(form.StoreGridEnabled());
    EXPECT_FALSE(form.lblSubsidiary->isEnabled());
    EXPECT_EQ(form.grdIncluded->PanelCount(), 0);
    EXPECT_EQ(SessionRefCount(), 0);
    form.btnSave->click();
    EXPECT_EQ(ConfigValues().at("Included"), before);
}

TEST_F(StoreGridTest, ADatabaseWithoutActiveStoresLeavesTheGridDisabled) {
    MakeDemo();
    Exec(FDatabase, "update store set active = 0");
    TConnectorSettings stored;
    stored.IncludedLocations = {"1.1=Y"};
    WriteConfig(stored);

    TfrmVarnelConfig &form = OpenForm();
    EXPECT_EQ(TakeMessages(),
              std::vector<std::string>{
                  "No stores defined in Retail Pro database -- please configure Retail Pro"});
    EXPECT_FALSE(form.StoreGridEnabled());
    EXPECT_EQ(SessionRefCount(), 0);
    form.btnSave->click();
    EXPECT_EQ(ConfigValues().at("Included"), "1.1=Y");
}

TEST_F(StoreGridTest, ReconnectReloadsEachStoreOnceWithTheSavedChoice) {
    MakeDemo();
    TConnectorSettings stored;
    stored.IncludedLocations = {"1.3=Y"};
    WriteConfig(stored);
    TfrmVarnelConfig &form = OpenForm();
    ASSERT_EQ(form.grdIncluded->PanelCount(), 6);
    TakeMessages();

    // An unsaved tick does not survive the reload; the stored list does.
    static_cast<TIncludePanel *>(form.grdIncluded->GetPanel(0))->cbIncluded->setChecked(true);
    form.btnReconnect->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Connected to RPROODS"});
    form.btnReconnect->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Connected to RPROODS"});
    ASSERT_EQ(form.grdIncluded->PanelCount(), 6);
    EXPECT_EQ(RowText(form, 0).StoreNo, "1");
    EXPECT_EQ(RowText(form, 5).StoreNo, "3");
    EXPECT_FALSE(Checked(form, 0));
    EXPECT_TRUE(Checked(form, 2));
    EXPECT_TRUE(form.StoreGridEnabled());
    EXPECT_EQ(SessionRefCount(), 0);
    EXPECT_EQ(CurrentLogLevel(), 9);

    // With a host typed in, the message names it as typed; the host is not
    // saved by Reconnect.
    form.edtDBHostname->setText("dbserver01");
    form.btnReconnect->click();
    EXPECT_EQ(TakeMessages(),
              std::vector<std::string>{"Connected to database hosted on dbserver01"});
    EXPECT_EQ(form.grdIncluded->PanelCount(), 6);
    EXPECT_EQ(ConfigValues().count("dbhostname"), 0u);
}

TEST_F(StoreGridTest, AFailedReconnectShowsTheErrorAndLeavesTheGridDisabled) {
    MakeDemo();
    TfrmVarnelConfig &form = OpenForm();
    ASSERT_TRUE(form.StoreGridEnabled());
    TakeMessages();
    // The database file goes away.
    std::filesystem::remove(FDatabase);
    form.btnReconnect->click();
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("Connected"), std::string::npos) << messages[0];
    EXPECT_FALSE(form.StoreGridEnabled());
    EXPECT_EQ(SessionRefCount(), 0);
    EXPECT_TRUE(form.isVisible());
}

TEST_F(StoreGridTest, TheBusyBoxesHaveNoButtonAndAreClosedByTheProgram) {
    MakeDemo();
    std::vector<TShownBox> seen;
    FForm = std::make_unique<TfrmVarnelConfig>();
    ProbeMessageBoxes(seen);
    FForm->show();
    ASSERT_TRUE(WaitUntil([this] { return FForm->ConfigInitFinished(); }));
    const std::vector<TShownBox> loading{{"Loading stores, please wait...", 0, false}};
    EXPECT_EQ(seen, loading);
    EXPECT_TRUE(VisibleMessageBoxes().empty());

    ProbeMessageBoxes(seen);
    FForm->btnReconnect->click();
    const std::vector<TShownBox> connecting{{"Connecting...", 0, false}};
    EXPECT_EQ(seen, connecting);
    EXPECT_TRUE(VisibleMessageBoxes().empty());
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Connected to RPROODS"});
}

TEST_F(StoreGridTest, EnteringARowsCheckBoxHighlightsTheRow) {
    MakeDemo();
    TfrmVarnelConfig &form = OpenForm();
    ASSERT_EQ(form.grdIncluded->PanelCount(), 6);
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(WaitUntil([&] { return form.isActiveWindow(); }));
    const auto box = [&form](int i) {
        return static_cast<TIncludePanel *>(form.grdIncluded->GetPanel(i))->cbIncluded;
    };
    box(3)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return form.grdIncluded->Selected() == 3; }));
    EXPECT_EQ(form.grdIncluded->GetPanel(3)->Color(), QColor(0, 255, 255));
    box(1)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return form.grdIncluded->Selected() == 1; }));
    EXPECT_EQ(form.grdIncluded->GetPanel(1)->Color(), QColor(0, 255, 255));
    EXPECT_EQ(form.grdIncluded->GetPanel(3)->Color(), form.grdIncluded->BackgroundColor());
}

} // namespace
