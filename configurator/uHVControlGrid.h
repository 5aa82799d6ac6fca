// A scrolling container that stacks rows of equal size (TControlGrid) and
// its row class (TControlPanel).
//
// Rows are placed by the grid: the first at top 1, each next one 2 pixels
// below the one before. With ResizePanels the grid sizes its rows and makes
// them follow its client width; with UniformPanelDimensions every row after
// the first takes the first row's height and width. When a row, or a
// control inside it, receives the keyboard focus, that row becomes the
// current row and is highlighted in aqua.
//
// The grid owns its rows (they are Qt children of its content widget) and
// frees them on removal and with itself. Window thread only.
#pragma once

#include <QColor>
#include <QFrame>
#include <QScrollArea>

#include <vector>

class TControlPanel : public QFrame {
    Q_OBJECT
public:
    explicit TControlPanel(QWidget *AParent = nullptr);

    // The grid tells the row its new client width; the row takes it.
    virtual void GridWasResized(int AGridClientWidth);

    // The row's index in its grid, set when it is added.
    int Tag() const { return FTag; }
    void SetTag(int AValue) { FTag = AValue; }

    // The row's background colour (a row paints its own background).
    QColor Color() const;
    void SetColor(const QColor &AColor);

private:
    int FTag = 0;
};

class TControlGrid : public QScrollArea {
    Q_OBJECT
public:
    // Highlight colour of the current row.
    static inline const QColor CurrentRowColor{0, 255, 255};

    explicit TControlGrid(QWidget *AOwner = nullptr);
    ~TControlGrid() override;

    // The widget inside the scrolling area that holds the rows; also the
    // place for hidden template rows that are not part of the grid.
    QWidget *Content() const { return FContent; }

    // Appends P (taking it over) and returns it.
    TControlPanel *AddPanel(TControlPanel *P);
    // Takes P out of the grid (clears the current row if it is P) and
    // frees it; nothing when P is not a row of this grid.
    void RemovePanel(TControlPanel *P);
    // Frees the row at index x; the rows below move up by its height + 2.
    void Remove(int x);
    // Removes every row, the last first.
    void Clear();

    TControlPanel *GetPanel(int x) const { return FPanels.at(static_cast<std::size_t>(x)); }
    int PanelCount() const { return static_cast<int>(FPanels.size()); }
    TControlPanel *CurrentPanel() const { return FCurrentPanel; }
    // Index of CurrentPanel, -1 when there is none.
    int Selected() const { return FSelected; }

    bool ResizePanels() const { return FResizePanels; }
    void SetResizePanels(bool AValue) { FResizePanels = AValue; }
    bool UniformPanelDimensions() const { return FUniformPanelDimensions; }
    void SetUniformPanelDimensions(bool AValue) { FUniformPanelDimensions = AValue; }

    // Width available to the rows.
    int ClientWidth() const;
    // Background of the rows' area (a row that is not current shows it).
    QColor BackgroundColor() const;

    // Makes the row of Sender (a row, or a control in a row) the current
    // row.
    void PanelEnter(QWidget *Sender);
    // Hands the client width to every row (with ResizePanels).
    void GridResize();

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;
    bool viewportEvent(QEvent *AEvent) override;

private:
    void FitContent();

    QWidget *FContent;
    std::vector<TControlPanel *> FPanels;
    TControlPanel *FCurrentPanel = nullptr;
    bool FResizePanels = true;
    bool FUniformPanelDimensions = true;
    int FSelected = -1;
    bool FDestroying = false;
};
