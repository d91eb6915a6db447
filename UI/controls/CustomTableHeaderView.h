#pragma once
// A white header for the older disk page's outline: sections darken by 10 % while pressed, with thin
// white edge lines and the toolkit's title.

#include <QHeaderView>

class CustomTableHeaderView : public QHeaderView {
    Q_OBJECT
public:
    explicit CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent = nullptr);

    // Draws one section into frame, pressed or not.
    void drawWithFrame(QPainter* painter, const QRect& frame, bool highlighted, int logicalIndex) const;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_pressed = -1;
};
