/*
 * Builds one list row from two labels and places them by hand, without a layout. The constructor
 * sets colours and fonts, the accessors let the list fill in the texts, and each resize measures
 * the size text first and gives the name what is left. Setting a text does not rerun this
 * placement, so texts belong in place before the row is resized.
 */
#include "shell/QVSelectDiskDiskCellView.h"

#include <QLabel>

#include "controls/ElidedLabel.h"
#include "controls/PZAdditions.h"

QVSelectDiskDiskCellView::QVSelectDiskDiskCellView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("HeaderCell"));
    // Without this a plain child widget would not paint its Window colour.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colorWithHexString(u"#f0f3fb", Qt::white));
    setPalette(palette);

    // A long name ends with "…" where the size begins (the whole name as its tooltip).
    m_nameTextField = new ElidedLabel(this);
    m_nameTextField->setObjectName(QStringLiteral("nameTextField"));
    m_nameTextField->setTextFormat(Qt::PlainText);
    QFont font = m_nameTextField->font();
    font.setPixelSize(14);
    m_nameTextField->setFont(font);
    QPalette labelPalette = m_nameTextField->palette();
    labelPalette.setColor(QPalette::WindowText, colorWithHexString(u"#7383a3", Qt::black));
    m_nameTextField->setPalette(labelPalette);

    m_sizeTextField = new QLabel(this);
    m_sizeTextField->setObjectName(QStringLiteral("sizeTextField"));
    m_sizeTextField->setTextFormat(Qt::PlainText);
    m_sizeTextField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont small = m_sizeTextField->font();
    small.setPixelSize(12);
    m_sizeTextField->setFont(small);
    m_sizeTextField->setPalette(labelPalette);
}

void QVSelectDiskDiskCellView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // 12 from the leading edge, 15 before the trailing edge (the size at the end), centred vertically.
    const int height = m_nameTextField->sizeHint().height();
    const int sizeWidth = m_sizeTextField->text().isEmpty() ? 0 : m_sizeTextField->sizeHint().width();
    const int sizeHeight = m_sizeTextField->sizeHint().height();
    const int end = width() - 15;
    m_sizeTextField->setGeometry(end - sizeWidth, (this->height() - sizeHeight) / 2, sizeWidth, sizeHeight);
    const int gap = sizeWidth > 0 ? 8 : 0;
    // At width 300 with a size text 60 wide, end is 285, the size starts at 225 and the name gets
    // 285 - 60 - 8 - 12 = 205, ending at 217. In a very narrow row qMax keeps the width from going
    // negative.
    m_nameTextField->setGeometry(12, (this->height() - height) / 2, qMax(0, end - sizeWidth - gap - 12),
                                 height);
}
