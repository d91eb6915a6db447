/*
 * Paints the cell's shape first, then lets a line edit with a transparent background draw over it.
 */
#include "controls/THSearchField.h"

#include <QPainter>

THSearchField::THSearchField(QWidget* parent)
    : QLineEdit(parent), m_cell(std::make_unique<THSearchFieldCell>())
{
    setFrame(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("THSearchField { background: transparent; }"));
    addAction(QIcon(QPixmap::fromImage(m_cell->searchButtonImage())), QLineEdit::LeadingPosition);
}

THSearchField::~THSearchField() = default;

void THSearchField::paintEvent(QPaintEvent* event)
{
    {
        // The inner scope ends this painter before the base class opens its own on the same
        // widget.
        QPainter painter(this);
        m_cell->drawInteriorWithFrame(painter, QRectF(rect()));
    }
    QLineEdit::paintEvent(event);
}
