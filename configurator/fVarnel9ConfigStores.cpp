// The store grid of the main window: filling it from the Retail Pro store
// list and reading the choice back into IncludedLocations.
#include "fVarnel9Config.h"

#include "uHVControlGrid.h"
#include "uHVDialogs.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uVarnelIncludePanel.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"
#include "uVarnelSettingsRules.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>


// Builds the column headings and the store grid. Each heading is placed at the x position of its
// column in the row template, plus one pixel. The top line (y 0) holds the bold group names, and
// the second line (y 17) holds the column names.
void TfrmVarnelConfig::BuildStoreGrid(QWidget *AParent, QVBoxLayout *ALayout) {
    // Column headings, lined up with the row template's columns.
    auto *headings = new QWidget(AParent);
    headings->setObjectName("pnlStoreHeadings");
    const auto heading = [headings](const char *text, const char *name, int left, int top) {
        auto *label = new QLabel(text, headings);
        label->setObjectName(name);
        QFont font = label->font();
        font.setBold(top == 0);
        label->setFont(font);
        label->move(left + 1, top);
        return label;
    };
    lblSubsidiary = heading("Subsidiary", "lblSubsidiary", 8, 0);
    lblSubsidiaryNum = heading("Num", "lblSubsidiaryNum", 8, 17);
    lblSubsidiaryName = heading("Name", "lblSubsidiaryName", 44, 17);
    lblStore = heading("Store", "lblStore", 171, 0);
    lblStoreNum = heading("Num", "lblStoreNum", 171, 17);
    lblStoreCode = heading("Code", "lblStoreCode", 207, 17);
    lblStoreName = heading("Name", "lblStoreName", 263, 17);
    lblInclude = heading("Include", "lblInclude", 455, 17);
    headings->setFixedHeight(34);
    ALayout->addWidget(headings);

    grdIncluded = new TControlGrid(AParent);
    grdIncluded->setObjectName("grdIncluded");
    grdIncluded->setMinimumWidth(551);
    grdIncluded->setFixedHeight(192);
    grdIncluded->setToolTip("For each inventory to be included in the export to Varnel, check "
                            "the \"Included\" box");
    grdIncluded->SetResizePanels(true);
    grdIncluded->SetUniformPanelDimensions(true);
    // Panel8 is created inside the grid's content as the hidden template. LoadStoreGrid builds
    // every row from it.
    Panel8 = CreateIncludePanelTemplate(grdIncluded->Content());
    ALayout->addWidget(grdIncluded);
    // The grid and headings stay disabled until LoadStoreGrid adds a first row.
    SetStoreGridEnabled(false);
}

// Enables or disables the headings and the grid together. StoreGridEnabled reads only the grid.
void TfrmVarnelConfig::SetStoreGridEnabled(bool AEnabled) {
    for (QWidget *w : std::initializer_list<QWidget *>{
             lblSubsidiary, lblSubsidiaryNum, lblSubsidiaryName, lblStore, lblStoreNum,
             lblStoreCode, lblStoreName, lblInclude, grdIncluded})
        w->setEnabled(AEnabled);
}

bool TfrmVarnelConfig::StoreGridEnabled() const {
    return grdIncluded->isEnabled();
}

void TfrmVarnelConfig::LoadStoreGrid() {
    // Another load is waiting for its query (this call comes from a button
    // pressed meanwhile): refilling the grid under it would show the
    // stores twice.
    if (FLoadingStores) {
        LogMessage(1, "Store list is still loading -- request ignored", LogTagInfo,
                   "LoadStoreGrid");
        return;
    }
    // The grid is emptied before the session check, so a missing session or a failed query leaves
    // it empty.
    grdIncluded->Clear();
    TVarnelConnection *connection = RProConnection();
    if (!connection)
        throw Exception("No database session in LoadStoreGrid");
    std::unique_ptr<TVarnelDataset> query;
    // The flag covers only the query, which lets pending events run. It is cleared on a failure
    // before rethrowing; otherwise every later load and Reconnect would be ignored.
    FLoadingStores = true;
    try {
        query = OpenQueryOnStores(*connection);
    } catch (...) {
        FLoadingStores = false;
        throw;
    }
    FLoadingStores = false;
    // With no stores, the grid is left empty and is not enabled here.
    if (query->RecordCount() == 0) {
        ShowMessage("No stores defined in Retail Pro database -- please configure Retail Pro");
        return;
    }
    const std::vector<std::string> &included = ConnectorSettings.IncludedLocations;
    while (!query->Eof()) {
        const std::string sbsNo = VarToText(query->FieldByName("sbs_no"));
        const std::string sbsName = VarToText(query->FieldByName("sbs_name"));
        const std::string storeNo = VarToText(query->FieldByName("store_no"));
        const std::string storeCode = VarToText(query->FieldByName("store_code"));
        const std::string storeName = VarToText(query->FieldByName("store_name"));
        // Rows are matched by the key "subsidiary.store". For example, subsidiary 1 and store 3
        // give "1.3", which IncludedChoice looks up in the stored list.
        const std::string value = IncludedChoice(included, sbsNo + "." + storeNo);
        grdIncluded->AddPanel(
            new TIncludePanel(*Panel8, sbsNo, sbsName, storeNo, storeCode, storeName, value));
        query->Next();
        // Runs on each row, so the grid is enabled as soon as it holds at least one store.
        SetStoreGridEnabled(true);
    }
}

// Replaces the whole list with one entry per row, such as "1.3=Y" or "1.3=N". A store that is not
// in the grid is dropped from IncludedLocations.
void TfrmVarnelConfig::StoreGridToConfig() {
    std::vector<std::string> list;
    for (int i = 0; i < grdIncluded->PanelCount(); ++i) {
        // Every panel in the grid is a TIncludePanel, because LoadStoreGrid adds no other kind.
        const auto *row = static_cast<const TIncludePanel *>(grdIncluded->GetPanel(i));
        list.push_back(Trim(row->txtSbsNo->text().toStdString()) + "." +
                       Trim(row->txtStoreNo->text().toStdString()) + "=" +
                       (row->cbIncluded->isChecked() ? "Y" : "N"));
    }
    ConnectorSettings.IncludedLocations = std::move(list);
}
