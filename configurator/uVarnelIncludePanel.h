// One row of the configurator's store grid: a Retail Pro location with its
// subsidiary and store, and the check box that includes it in the export.
//
// The row copies the position, width and colours of its controls from a
// hidden template row whose controls carry the same object names
// (txtSbsNo, txtSbsName, txtStoreNo, txtStoreCode, txtStoreName,
// cbIncluded). Window thread only.
#pragma once

#include "uHVControlGrid.h"

#include <string>

class QCheckBox;
class QLabel;

class TIncludePanel : public TControlPanel {
    Q_OBJECT
public:
    // Checked exactly when AIncluded is "Y". The store name's tool tip is
    // the whole name, for names cut off by the column.
    TIncludePanel(const TControlPanel &ATemplate, const std::string &ASbsNo,
                  const std::string &ASbsName, const std::string &AStoreNo,
                  const std::string &AStoreCode, const std::string &AStoreName,
                  const std::string &AIncluded);

    QLabel *txtSbsNo;
    QLabel *txtSbsName;
    QLabel *txtStoreNo;
    QLabel *txtStoreCode;
    QLabel *txtStoreName;
    QCheckBox *cbIncluded;
};

// Builds the template row: the controls at their columns, with captions
// "SbsNo", "SbsName", "StNo", "StCode", "StoreName" and an empty check box.
// The row is hidden and belongs to AParent.
TControlPanel *CreateIncludePanelTemplate(QWidget *AParent);
