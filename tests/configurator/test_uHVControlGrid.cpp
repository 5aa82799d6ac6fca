// The row container: placement and sizing of rows, following the grid's
// width, highlighting the row that takes the focus, removal.
#include "uHVControlGrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

// A row with a label and a check box; its natural height comes from them.
TControlPanel *MakeRow(int labelTop = 6, int boxTop = 4) {
    auto *row = new TControlPanel;
    auto *label = new QLabel("row", row);
    label->setGeometry(8, labelTop, 60, 15);
    auto *box = new QCheckBox(row);
    box->setGeometry(100, boxTop, 20, 17);
    return row;
}

void Enter(QWidget *w) {
    QFocusEvent event(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(w, &event);
}

class ControlGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        FGrid.resize(400, 150);
        FGrid.show();
    }
    TControlGrid FGrid;
};

TEST_F(ControlGridTest, RowsStackTwoPixelsApartWithTheFirstRowsSize) {
    // The first row is sized from its controls: the lowest bottom + 1, + 2.
    TControlPanel *first = FGrid.AddPanel(MakeRow(6, 4));
    EXPECT_EQ(first->y(), 1);
    EXPECT_EQ(first->height(), std::max(6 + 15, 4 + 17) + 1 + 2);
    EXPECT_EQ(first->width(), FGrid.ClientWidth());
    // Later rows copy it, whatever their own controls.
    TControlPanel *second = FGrid.AddPanel(MakeRow(30, 40));
    TControlPanel *third = FGrid.AddPanel(MakeRow());
    EXPECT_EQ(second->y(), first->y() + first->height() + 2);
    EXPECT_EQ(third->y(), second->y() + second->height() + 2);
    for (TControlPanel *row : {second, third}) {
        EXPECT_EQ(row->height(), first->height());
        EXPECT_EQ(row->width(), first->width());
    }
    EXPECT_EQ(FGrid.PanelCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(FGrid.GetPanel(i)->Tag(), i);
    EXPECT_EQ(FGrid.Selected(), -1);
    EXPECT_EQ(FGrid.CurrentPanel(), nullptr);
}

TEST_F(ControlGridTest, RowsFollowTheGridsWidth) {
    for (int i = 0; i < 3; ++i)
        FGrid.AddPanel(MakeRow());
    FGrid.resize(520, 150);
    QApplication::processEvents();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(FGrid.GetPanel(i)->width(), FGrid.ClientWidth());
    EXPECT_GT(FGrid.ClientWidth(), 400);
}

TEST_F(ControlGridTest, TheRowThatTakesTheFocusIsHighlighted) {
    for (int i = 0; i < 4; ++i)
        FGrid.AddPanel(MakeRow());
    const QColor background = FGrid.BackgroundColor();
    Enter(FGrid.GetPanel(2)->findChild<QCheckBox *>());
    EXPECT_EQ(FGrid.Selected(), 2);
    EXPECT_EQ(FGrid.CurrentPanel(), FGrid.GetPanel(2));
    EXPECT_EQ(FGrid.GetPanel(2)->Color(), QColor(0, 255, 255));

    Enter(FGrid.GetPanel(0));
    EXPECT_EQ(FGrid.Selected(), 0);
    EXPECT_EQ(FGrid.GetPanel(0)->Color(), QColor(0, 255, 255));
    EXPECT_EQ(FGrid.GetPanel(2)->Color(), background);
}

TEST_F(ControlGridTest, RemovingARowFreesItAndClosesTheGap) {
    for (int i = 0; i < 4; ++i)
        FGrid.AddPanel(MakeRow());
    const int top1 = FGrid.GetPanel(1)->y();
    const int top2 = FGrid.GetPanel(2)->y();
    QPointer<TControlPanel> removed = FGrid.GetPanel(1);
    TControlPanel *formerThird = FGrid.GetPanel(2);
    Enter(FGrid.GetPanel(3));
    ASSERT_EQ(FGrid.Selected(), 3);

    FGrid.Remove(1);
    EXPECT_TRUE(removed.isNull());
    ASSERT_EQ(FGrid.PanelCount(), 3);
    EXPECT_EQ(FGrid.GetPanel(1), formerThird);
    EXPECT_EQ(formerThird->y(), top1);
    EXPECT_EQ(FGrid.GetPanel(2)->y(), top2);
    EXPECT_EQ(FGrid.GetPanel(2)->Tag(), 2);
    // The current row is still current, one index up.
    EXPECT_EQ(FGrid.Selected(), 2);

    // Removing the current row clears the selection; a row added later
    // follows the last one at the usual spacing.
    FGrid.RemovePanel(FGrid.GetPanel(2));
    EXPECT_EQ(FGrid.Selected(), -1);
    EXPECT_EQ(FGrid.CurrentPanel(), nullptr);
    TControlPanel *added = FGrid.AddPanel(MakeRow());
    EXPECT_EQ(added->y(), top2);
}

TEST_F(ControlGridTest, ClearFreesEveryRow) {
    std::vector<QPointer<TControlPanel>> rows;
    for (int i = 0; i < 3; ++i)
        rows.emplace_back(FGrid.AddPanel(MakeRow()));
    Enter(FGrid.GetPanel(1));
    FGrid.Clear();
    EXPECT_EQ(FGrid.PanelCount(), 0);
    EXPECT_EQ(FGrid.Selected(), -1);
    for (const auto &row : rows)
        EXPECT_TRUE(row.isNull());
    EXPECT_EQ(FGrid.AddPanel(MakeRow())->y(), 1);
}

TEST_F(ControlGridTest, RemovingARowOfAnotherGridDoesNothing) {
    FGrid.AddPanel(MakeRow());
    TControlGrid other;
    TControlPanel *foreign = other.AddPanel(MakeRow());
    FGrid.RemovePanel(foreign);
    EXPECT_EQ(FGrid.PanelCount(), 1);
    EXPECT_EQ(other.PanelCount(), 1);
}

} // namespace
