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
    setAttribute(Qt::WA_TranslucentBackground);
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
    // A white panel with rounded corners in place of a blurred backdrop.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, Qt::white);
}

void NSCustomWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // Without a compositing window manager the transparent corners would show black: the window's
    // shape itself is cut to the rounded panel.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}
