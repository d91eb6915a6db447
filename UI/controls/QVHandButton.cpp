/*
 * Sets the pointing hand when the pointer enters the button and the plain arrow when it leaves.
 */
#include "controls/QVHandButton.h"

QVHandButton::QVHandButton(QWidget* parent) : QPushButton(parent)
{
    setMouseTracking(true);
}

QVHandButton::QVHandButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setMouseTracking(true);
}

void QVHandButton::enterEvent(QEnterEvent*)
{
    setCursor(Qt::PointingHandCursor);
}

void QVHandButton::leaveEvent(QEvent*)
{
    setCursor(Qt::ArrowCursor);
}
