/*
 * Joins a line edit to a cell that supplies the text rectangle and paints the border and
 * magnifier. The delegate is a raw pointer the field does not own, so it must outlive the field or
 * be reset to null first.
 */
#include "controls/QVSearchField.h"

#include <QFontMetricsF>
#include <QPainter>

QVSearchField::QVSearchField(QWidget* parent)
    : QLineEdit(parent), m_cell(std::make_unique<QVSearchFieldCell>())
{
    setClearButtonEnabled(false);
    setFrame(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setStyleSheet(QStringLiteral("QVSearchField { background-color: #F2F2F2; border-radius: 0px; }"));
    // textEdited reports the user's edits only; setText from code does not reach the delegate.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_qvDelegate != nullptr) m_qvDelegate->textDidChange(text);
    });
    connect(this, &QLineEdit::editingFinished, this, [this] {
        if (m_qvDelegate != nullptr) m_qvDelegate->textDidEndEditing(text());
    });
    placeText();
}

QVSearchField::~QVSearchField() = default;

void QVSearchField::mousePressEvent(QMouseEvent* event)
{
    QLineEdit::mousePressEvent(event);
    if (m_qvDelegate != nullptr) m_qvDelegate->mouseDown(event);
}

void QVSearchField::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    // Drawn after the base class, whose background would otherwise cover the border and magnifier.
    m_cell->drawInteriorWithFrame(painter, QRectF(rect()));
}

void QVSearchField::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    placeText();
}

void QVSearchField::placeText()
{
    // The text keeps its fixed 100-point rectangle 40 points in, whatever the field's width.
    const QRectF text = m_cell->searchTextRectForBounds(height(), QFontMetricsF(font()).height());
    // A field 200 wide gets a right margin of 60, as the text ends at 140; below 140 the margin
    // stays 0.
    const int right = std::max(0, width() - int(text.right()));
    setTextMargins(int(text.x()), 0, right, 0);
}
