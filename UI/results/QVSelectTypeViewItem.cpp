/*
 * Lays out a picture, a title and a flat check button in a column and passes clicks on the button
 * to a callback. The picture and title start empty and are filled by the owner.
 */
#include "results/QVSelectTypeViewItem.h"

#include <QVBoxLayout>

#include "results/QVResultImages.h"

QVSelectTypeViewItem::QVSelectTypeViewItem(QWidget* parent) : QWidget(parent)
{
    setObjectName(kIdentifier);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("icon"));
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setFixedSize(64, 48);
    m_titleLabel = new QLabel(this);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_checkbox = new QPushButton(this);
    m_checkbox->setObjectName(QStringLiteral("checkbox"));
    m_checkbox->setFlat(true);
    m_checkbox->setFixedSize(20, 20);
    m_checkbox->setIconSize(QSize(16, 16));
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);
    layout->addWidget(m_titleLabel, 0, Qt::AlignHCenter);
    layout->addWidget(m_checkbox, 0, Qt::AlignHCenter);
    setMarkSelected(false);
    connect(m_checkbox, &QPushButton::clicked, this, [this] { actionCheckbox(); });
}

void QVSelectTypeViewItem::setMarkSelected(bool selected)
{
    m_markSelected = selected;
    const QString name = selected ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no");
    m_checkbox->setIcon(ResultImage(name));
    // The name is kept as a property because a QIcon cannot be asked which image it came from.
    m_checkbox->setProperty("imageName", name);
}

void QVSelectTypeViewItem::actionCheckbox()
{
    // The block gets the mark as it was before the click; the box looks unchanged until the owner
    // calls setMarkSelected. Without a block the click does nothing.
    if (m_itemBlock) m_itemBlock(m_markSelected);
}
