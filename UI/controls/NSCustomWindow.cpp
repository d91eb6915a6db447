#include "controls/NSCustomWindow.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "controls/NSCustomAlert.h"

namespace {
constexpr qreal kCornerRadius = 15;
}

NSCustomWindow::NSCustomWindow(QWidget* parent) : QDialog(parent)
{
    // Opaque: a translucent window shows its see-through corners black where no compositor runs. The
    // window's shape (its mask) makes the corners round instead.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setMouseTracking(true);
}

void NSCustomWindow::reject()
{
    if (m_alertRef == nullptr) return;
    const QList<QAbstractButton*> buttons = m_alertRef->buttons();
    if (buttons.size() >= 2) buttons[1]->click();
}

void NSCustomWindow::paintEvent(QPaintEvent*)
{
    // A white panel in place of a blurred backdrop; its shape rounds the corners.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

void NSCustomWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The window's shape is the rounded panel, so nothing is drawn, and nothing shows black, in the
    // corners whether a compositor runs or not.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}
