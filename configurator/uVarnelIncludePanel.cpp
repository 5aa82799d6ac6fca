#include "uVarnelIncludePanel.h"

#include <QCheckBox>
#include <QLabel>

#include <algorithm>

namespace {

struct TColumn {
    const char *Name;
    int Left, Top, Width;
    const char *Caption;
};

// The columns of a row; the headings above the grid line up with them.
constexpr TColumn Columns[] = {
    {"txtSbsNo", 8, 6, 30, "SbsNo"},
    {"txtSbsName", 44, 6, 121, "SbsName"},
    {"txtStoreNo", 171, 6, 30, "StNo"},
    {"txtStoreCode", 207, 6, 50, "StCode"},
    {"txtStoreName", 263, 6, 114, "StoreName"},
    {"cbIncluded", 468, 4, 17, nullptr},
};

template <class T> T *CopyFrom(const TControlPanel &ATemplate, const char *AName, T *AControl) {
    const auto *model = ATemplate.findChild<const QWidget *>(AName);
    AControl->setObjectName(AName);
    if (model) {
        AControl->setGeometry(model->geometry());
        AControl->setPalette(model->palette());
    }
    return AControl;
}

} // namespace

TIncludePanel::TIncludePanel(const TControlPanel &ATemplate, const std::string &ASbsNo,
                             const std::string &ASbsName, const std::string &AStoreNo,
                             const std::string &AStoreCode, const std::string &AStoreName,
                             const std::string &AIncluded)
    : TControlPanel(nullptr) {
    const auto label = [this, &ATemplate](const char *name, const std::string &text) {
        return CopyFrom(ATemplate, name, new QLabel(QString::fromStdString(text), this));
    };
    txtSbsNo = label("txtSbsNo", ASbsNo);
    txtSbsName = label("txtSbsName", ASbsName);
    txtStoreNo = label("txtStoreNo", AStoreNo);
    txtStoreCode = label("txtStoreCode", AStoreCode);
    txtStoreName = label("txtStoreName", AStoreName);
    txtStoreName->setToolTip(QString::fromStdString(AStoreName));
    cbIncluded = CopyFrom(ATemplate, "cbIncluded", new QCheckBox(this));
    cbIncluded->setChecked(AIncluded == "Y");
}

TControlPanel *CreateIncludePanelTemplate(QWidget *AParent) {
    auto *panel = new TControlPanel(AParent);
    panel->setObjectName("Panel8");
    for (const TColumn &column : Columns) {
        QWidget *control;
        if (column.Caption)
            control = new QLabel(column.Caption, panel);
        else
            control = new QCheckBox(panel);
        control->setObjectName(column.Name);
        // Labels as high as their text; the check box as high as its box.
        const QSize hint = control->sizeHint();
        const int height = std::max(column.Caption ? 13 : 17, hint.height());
        const int width = column.Caption ? column.Width : std::max(column.Width, hint.width());
        control->setGeometry(column.Left, column.Top, width, height);
    }
    panel->hide();
    return panel;
}
