/*
 * Gives a splitter thin dividers of one flat colour: the constructor sets the handle width to 1,
 * and createHandle supplies the handle class whose paintEvent fills the exposed area.
 */
#include "controls/CustemSplitView.h"

#include <QPaintEvent>
#include <QPainter>

namespace {
class Divider : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), CustemSplitView::kDividerColor);
    }
};
}  // namespace

CustemSplitView::CustemSplitView(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent)
{
    setHandleWidth(1);
}

QSplitterHandle* CustemSplitView::createHandle()
{
    return new Divider(orientation(), this);
}
