/*
 * Paints one tile of the result grid and passes clicks on its check box to the delegate as a grid
 * index. setNode decides both the check mark and which thumbnails are accepted: an image arrives
 * with the node it was made for, waits on a short timer and is dropped if the item has moved to
 * another node by then. Hover, selection and image changes just store a value and ask for a
 * repaint.
 */
#include "results/QVResultGridItem.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "controls/NamedImage.h"
#include "results/QVResultGridItemDelegate.h"
#include "trees/OpNodeData.h"

QVResultGridItem::QVResultGridItem(const QVGridItemLayout& layout, const QString& reuseIdentifier,
                                   QWidget* parent, FileRefBridge bridge)
    : QWidget(parent), currentLayout(layout), m_bridge(std::move(bridge)), m_reuseIdentifier(reuseIdentifier)
{
    setObjectName(QStringLiteral("QVResultGridItem"));
    resize(160, 150);
    initProperties();
}

void QVResultGridItem::initProperties()
{
    m_itemImage = QImage();
    m_itemTitle.clear();
    // The child widgets are made once; a later call finds them and makes no second pair.
    if (!itemButton) {
        itemButton = new QPushButton(this);
        itemButton->setObjectName(QStringLiteral("itemButton"));
        itemButton->setGeometry(16, 121, 13, 13);
        itemButton->setFlat(true);
        itemButton->setCheckable(true);
        itemButton->setIconSize(QSize(13, 13));
        connect(itemButton, &QPushButton::clicked, this, [this] { setItemSelectBoxClickAction(); });
        ShowCheck(0);
        titleLabel = new QLabel(this);
        titleLabel->setObjectName(QStringLiteral("titleLabel"));
        titleLabel->setGeometry(30, 120, 120, 25);
        // Names come from a disk, so one such as "<b>x</b>" must show as typed and not as markup.
        titleLabel->setTextFormat(Qt::PlainText);
        QFont font = titleLabel->font();
        font.setPointSize(11);
        titleLabel->setFont(font);
    }
    m_useLayout = true;
}

// The node, index and delegate stay as they were; the owner sets them for the item's new place.
void QVResultGridItem::prepareForReuse()
{
    m_itemImage = QImage();
    setItemTitle(QString());
    m_hovered = m_selected = false;
    update();
}

void QVResultGridItem::setNode(std::shared_ptr<OpNodeData> node)
{
    m_node = std::move(node);
    // The mark is read from the node at this moment, so a later change of its State needs another
    // call to show.
    ShowCheck(m_node ? m_node->State() : 0);
}

void QVResultGridItem::setItemTitle(const QString& title)
{
    m_itemTitle = title;
    // Elided at the tail, as names from a disk can be long.
    titleLabel->setText(titleLabel->fontMetrics().elidedText(title, Qt::ElideRight, titleLabel->width()));
    titleLabel->setToolTip(title);
}

void QVResultGridItem::ShowCheck(int32_t state)
{
    // Just state 2 shows a tick; 0 and 1 look the same.
    itemButton->setChecked(state == 2);
    itemButton->setIcon(
        QIcon(NamedPixmap(state == 2 ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no"))));
}

void QVResultGridItem::setItemSelectBoxClickAction()
{
    // A checkable button has already flipped itself before clicked arrives, so a refused click
    // must put the node's own state back.
    if (m_bridge.isScanRunning() && !m_bridge.isPause()) {
        ShowCheck(m_node ? m_node->State() : 0);
        return;
    }
    // States 1 and 2 both go to 0, and 0 goes to 2. This sets the picture alone; the node is left
    // to the delegate.
    const int32_t state = (!m_node || m_node->State() < 1) ? 2 : 0;
    ShowCheck(state);
    if (m_delegate) m_delegate->doSelectItem(m_index);
}

void QVResultGridItem::clearHovering()
{
    setHovered(false);
}
void QVResultGridItem::clearSelection()
{
    setSelected(false);
}

void QVResultGridItem::setHovered(bool hovered)
{
    m_hovered = hovered;
    update();
}

void QVResultGridItem::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

void QVResultGridItem::updateImageViewWithImage(const QImage& image, const std::shared_ptr<OpNodeData>& node)
{
    if (!node || node != m_node) return;
    QPointer<QVResultGridItem> self(this);
    // Held weakly so that the wait does not keep the node alive. The node is compared again
    // afterwards because the item can be reused within those 10 ms.
    std::weak_ptr<OpNodeData> shown = node;
    QTimer::singleShot(10, this, [self, image, shown] {
        if (self && shown.lock() == self->m_node) self->refImageWithImage(image);
    });
}

void QVResultGridItem::refImageWithImage(const QImage& image)
{
    if (image.width() <= 0 || image.height() <= 0) return;
    m_itemImage = image;
    update();
}

void QVResultGridItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(5, 5, width() - 5, height() - 5);
    QPainterPath path;
    path.addRoundedRect(tile, 10, 10);
    painter.fillPath(path,
                     m_hovered ? currentLayout.itemBackgroundHoverColor : currentLayout.itemBackgroundColor);
    if (m_selected) {
        painter.setPen(QPen(currentLayout.selectionRingColor, currentLayout.selectionRingLineWidth));
        painter.drawPath(path);
    }
    if (m_itemImage.isNull()) return;
    // A larger picture is cut to its top left 90 pixels, not scaled. In a 160 by 150 item the tile
    // measures 155 by 145, so a 200 by 60 image is drawn 90 by 60 at (37.5, 37.5).
    const int w = std::min(m_itemImage.width(), 90);
    const int h = std::min(m_itemImage.height(), 90);
    const double x = (tile.width() - w) / 2 + 5;
    const double y = (tile.height() - h) / 2 - 5;
    painter.drawImage(QRectF(x, y, w, h), m_itemImage, QRectF(0, 0, w, h));
}
