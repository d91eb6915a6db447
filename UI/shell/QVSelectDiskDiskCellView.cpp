#include "shell/QVSelectDiskDiskCellView.h"

#include <QLabel>

#include "controls/PZAdditions.h"

QVSelectDiskDiskCellView::QVSelectDiskDiskCellView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("HeaderCell"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colorWithHexString(u"#f0f3fb", Qt::white));
    setPalette(palette);

    m_nameTextField = new QLabel(this);
    m_nameTextField->setObjectName(QStringLiteral("nameTextField"));
    m_nameTextField->setTextFormat(Qt::PlainText);
    QFont font = m_nameTextField->font();
    font.setPixelSize(14);
    m_nameTextField->setFont(font);
    QPalette labelPalette = m_nameTextField->palette();
    labelPalette.setColor(QPalette::WindowText, colorWithHexString(u"#7383a3", Qt::black));
    m_nameTextField->setPalette(labelPalette);
}

void QVSelectDiskDiskCellView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // 12 from the leading edge, 15 before the trailing edge, centred vertically.
    const int height = m_nameTextField->sizeHint().height();
    m_nameTextField->setGeometry(12, (this->height() - height) / 2, qMax(0, width() - 12 - 15), height);
}
