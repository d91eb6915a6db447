/*
 * Builds the thumbnail cell and carries a click on its check box through to the file's state. The
 * click reaches changeButtonState, which reads and writes the state through the bridge, redraws
 * the box and then tells the delegate. The picture and name start empty and the deleted marker
 * hidden; the cell's user fills them through the public label pointers. Hovering swaps only the
 * background picture.
 */
#include "results/BVView.h"

#include <QLabel>
#include <QPushButton>

#include "controls/NamedImage.h"
#include "results/BVViewDelegate.h"

BVView::BVView(const QRect& frame, QWidget* parent, FileRefBridge bridge)
    : QWidget(parent), m_bridge(std::move(bridge))
{
    setObjectName(QStringLiteral("BVView"));
    // The frame's origin stays; the size is the cell's.
    setGeometry(frame.x(), frame.y(), 120, 100);
    backgroundImageView = new QLabel(this);
    backgroundImageView->setObjectName(QStringLiteral("backgroundImageView"));
    backgroundImageView->setGeometry(3, 3, 114, 94);
    backgroundImageView->setScaledContents(true);
    backgroundImageView->setPixmap(NamedPixmap(QStringLiteral("view_bg_normal")));
    imageView = new QLabel(this);
    imageView->setObjectName(QStringLiteral("imageView"));
    imageView->setGeometry(10, 10, 90, 55);
    imageView->setAlignment(Qt::AlignCenter);
    titleLabel = new QLabel(this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setGeometry(30, 78, 80, 20);
    // File names are shown literally; with automatic detection, a name containing markup could be
    // rendered as rich text.
    titleLabel->setTextFormat(Qt::PlainText);
    QFont font = titleLabel->font();
    font.setPointSize(10);
    titleLabel->setFont(font);
    button = new QPushButton(this);
    button->setObjectName(QStringLiteral("button"));
    button->setGeometry(16, 76, 14, 14);
    button->setFlat(true);
    button->setCheckable(true);
    button->setIconSize(QSize(14, 14));
    showCheckState(0);
    // A checkable button has already flipped itself when clicked arrives, so changeButtonState has
    // to set the mark again from the file's state.
    connect(button, &QPushButton::clicked, this, [this] { changeButtonState(); });
    deleteImageView = new QLabel(this);
    deleteImageView->setObjectName(QStringLiteral("deleteImageView"));
    deleteImageView->setGeometry(90, 49, 16, 16);
    deleteImageView->setAlignment(Qt::AlignTop);
    deleteImageView->setPixmap(NamedPixmap(QStringLiteral("deletered")));
    deleteImageView->hide();
    setMouseTracking(true);
}

void BVView::showCheckState(int32_t state)
{
    button->setChecked(state == 2);
    button->setIcon(
        QIcon(NamedPixmap(state == 2 ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no"))));
}

void BVView::changeButtonState()
{
    // While a scan runs the file's state stays untouched, and redrawing from it undoes the
    // button's own flip.
    if (m_bridge.isScanRunning()) {
        showCheckState(m_bridge.fileState(m_listData));
        return;
    }
    // Any positive state counts as checked here: 1 or 2 becomes 0, while 0 becomes 2.
    const int32_t state = m_bridge.fileState(m_listData) > 0 ? 0 : 2;
    m_bridge.setFileState(m_listData, state);
    showCheckState(state);
    // Told last, so a delegate that reads the state back finds the new one.
    if (m_delegate) m_delegate->reLoadItemData();
}

void BVView::enterEvent(QEnterEvent* event)
{
    backgroundImageView->setPixmap(NamedPixmap(QStringLiteral("view_bg_press")));
    QWidget::enterEvent(event);
}

void BVView::leaveEvent(QEvent* event)
{
    backgroundImageView->setPixmap(NamedPixmap(QStringLiteral("view_bg_normal")));
    QWidget::leaveEvent(event);
}
