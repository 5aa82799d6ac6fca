#include "uHVControlGrid.h"

#include <QEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>

TControlPanel::TControlPanel(QWidget *AParent) : QFrame(AParent) {
    setAutoFillBackground(true);
    setFocusPolicy(Qt::ClickFocus);
}

void TControlPanel::GridWasResized(int AGridClientWidth) {
    resize(AGridClientWidth, height());
}

QColor TControlPanel::Color() const {
    return palette().color(QPalette::Window);
}

void TControlPanel::SetColor(const QColor &AColor) {
    QPalette p = palette();
    p.setColor(QPalette::Window, AColor);
    setPalette(p);
}

TControlGrid::TControlGrid(QWidget *AOwner) : QScrollArea(AOwner), FContent(new QWidget) {
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FContent->setAutoFillBackground(true);
    QPalette p = FContent->palette();
    p.setColor(QPalette::Window, palette().color(QPalette::Base));
    FContent->setPalette(p);
    setWidget(FContent);
    FitContent();
}

TControlGrid::~TControlGrid() {
    FDestroying = true;
    Clear();
}

int TControlGrid::ClientWidth() const {
    return viewport()->width();
}

QColor TControlGrid::BackgroundColor() const {
    return FContent->palette().color(QPalette::Window);
}

TControlPanel *TControlGrid::AddPanel(TControlPanel *P) {
    P->setParent(FContent);
    const int top = FPanels.empty() ? 1 : FPanels.back()->y() + FPanels.back()->height() + 2;
    P->move(0, top);
    if (FResizePanels) {
        if (!FPanels.empty() && FUniformPanelDimensions) {
            P->resize(FPanels.front()->width(), FPanels.front()->height());
        } else {
            int bottom = 0;
            for (const QWidget *child : P->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                bottom = std::max(bottom, child->y() + child->height() + 1);
            P->resize(ClientWidth(), bottom + 2);
        }
    }
    // Focus entering the row or any control in it that can take the focus.
    P->installEventFilter(this);
    for (QWidget *child : P->findChildren<QWidget *>())
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(this);
    P->SetTag(PanelCount());
    P->SetColor(BackgroundColor());
    FPanels.push_back(P);
    P->show();
    FitContent();
    if (isVisible())
        FContent->update();
    return P;
}

void TControlGrid::RemovePanel(TControlPanel *P) {
    if (P == FCurrentPanel) {
        FCurrentPanel = nullptr;
        FSelected = -1;
    }
    const auto it = std::find(FPanels.begin(), FPanels.end(), P);
    if (it != FPanels.end())
        Remove(static_cast<int>(it - FPanels.begin()));
}

void TControlGrid::Remove(int x) {
    if (x < 0 || x >= PanelCount())
        return;
    TControlPanel *P = FPanels[static_cast<std::size_t>(x)];
    FPanels.erase(FPanels.begin() + x);
    if (P == FCurrentPanel) {
        FCurrentPanel = nullptr;
        FSelected = -1;
    } else if (FSelected > x) {
        --FSelected;
    }
    const int shift = P->height() + 2;
    if (!FDestroying)
        delete P;
    // Keep the rows below at the spacing AddPanel gives them, and their
    // tags equal to their indices.
    for (std::size_t i = static_cast<std::size_t>(x); i < FPanels.size(); ++i) {
        FPanels[i]->move(FPanels[i]->x(), FPanels[i]->y() - shift);
        FPanels[i]->SetTag(static_cast<int>(i));
    }
    if (!FDestroying) {
        FitContent();
        if (isVisible())
            FContent->update();
    }
}

void TControlGrid::Clear() {
    while (!FPanels.empty())
        Remove(PanelCount() - 1);
}

void TControlGrid::PanelEnter(QWidget *Sender) {
    if (FCurrentPanel)
        FCurrentPanel->SetColor(BackgroundColor());
    auto *panel = qobject_cast<TControlPanel *>(Sender);
    if (!panel && Sender)
        panel = qobject_cast<TControlPanel *>(Sender->parentWidget());
    FCurrentPanel = panel;
    FSelected = -1;
    for (int i = PanelCount() - 1; i >= 0; --i)
        if (FPanels[static_cast<std::size_t>(i)] == panel) {
            FSelected = i;
            break;
        }
    if (FCurrentPanel)
        FCurrentPanel->SetColor(CurrentRowColor);
}

void TControlGrid::GridResize() {
    if (!FResizePanels)
        return;
    for (TControlPanel *P : FPanels)
        P->GridWasResized(ClientWidth());
    FitContent();
}

bool TControlGrid::eventFilter(QObject *AWatched, QEvent *AEvent) {
    if (AEvent->type() == QEvent::FocusIn)
        if (auto *widget = qobject_cast<QWidget *>(AWatched))
            PanelEnter(widget);
    return QScrollArea::eventFilter(AWatched, AEvent);
}

// The client width is the viewport's, which also changes when a scroll bar
// comes or goes.
bool TControlGrid::viewportEvent(QEvent *AEvent) {
    const bool handled = QScrollArea::viewportEvent(AEvent);
    if (AEvent->type() == QEvent::Resize)
        GridResize();
    return handled;
}

void TControlGrid::FitContent() {
    int width = ClientWidth();
    int height = 1;
    for (const TControlPanel *P : FPanels) {
        width = std::max(width, P->x() + P->width());
        height = std::max(height, P->y() + P->height() + 1);
    }
    FContent->resize(width, height);
}
