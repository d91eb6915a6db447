/*
 * Two checkable buttons sit in one exclusive button group, whose ids (0 list, 1 preview) double as
 * the segment numbers that are read, set and signalled.
 */
#include "results/QVSegmentedControl.h"

#include <QHBoxLayout>

#include "controls/NamedImage.h"

QVSegmentedControl::QVSegmentedControl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    const char* names[2] = {"list", "preview"};
    for (int i = 0; i < 2; ++i) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(names[i]));
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedSize(28, 22);
        button->setIcon(
            ThemedIcon(i == 0 ? QStringLiteral("view-list-symbolic") : QStringLiteral("view-grid-symbolic")));
        button->setIconSize(QSize(16, 16));
        m_group->addButton(button, i);
        layout->addWidget(button);
        (i == 0 ? m_list : m_preview) = button;
    }
    m_list->setChecked(true);
    // idClicked follows a click and not setChecked, so setSelectedSegment stays silent; idToggled
    // would report both.
    connect(m_group, &QButtonGroup::idClicked, this, &QVSegmentedControl::segmentClicked);
}

int QVSegmentedControl::selectedSegment() const
{
    return m_group->checkedId();
}

void QVSegmentedControl::setSelectedSegment(int segment)
{
    // A number other than 0 or 1 finds no button and leaves the selection as it was.
    if (QAbstractButton* button = m_group->button(segment)) button->setChecked(true);
}
