#pragma once
// The result browser's file tables: striped background (a 5-point white strip, then 30-point bands
// starting light), one highlighted row of the page's choosing in place of a selection, the custom
// header, and on request a note that the list is empty. While the table has the keyboard focus its
// chosen row is framed.

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QTableView>
#include <utility>
#include <vector>

class QLabel;

class CustomTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int kBandHeight = 30;
    static constexpr int kHeaderHeight = 25;
    static constexpr QSize kHeaderFrame{1000, kHeaderHeight};

    // The rectangles of the background in painting order (later ones over earlier ones).
    static std::vector<std::pair<QRect, QColor>> BackgroundBands(int width, int height);

    explicit CustomTableView(QWidget* parent = nullptr);

    int rowNum() const { return m_rowNum; }
    // Does not repaint by itself.
    void setRowNum(int row) { m_rowNum = row; }

    // true removes the empty-list note; false shows it (once).
    void changeNoValue(bool hasValues);
    QWidget* noValueView() const { return m_noValueView; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The chosen row's focus frame comes and goes with the focus.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void placeNote();

    int m_rowNum = 0;
    QPointer<QWidget> m_noValueView;
    QPointer<QLabel> m_noValueImage;
    QPointer<QLabel> m_noValueText;
};
