#pragma once
// An item of a grid view with reusable items: a rounded tile with the thumbnail of one result-tree
// node, its name and a check box. A click on the box asks the delegate to toggle the file (unless a
// scan runs unpaused); a thumbnail is taken only for the node the item still shows.

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

#include "results/FileRefBridge.h"

class OpNodeData;
class QLabel;
class QPushButton;
class QVResultGridItemDelegate;

// The grid view's look of its items.
struct QVGridItemLayout {
    QColor itemBackgroundColor{0xff, 0xff, 0xff};
    QColor itemBackgroundHoverColor{0xee, 0xf1, 0xf8};
    QColor selectionRingColor{0x07, 0xd1, 0x9a};
    qreal selectionRingLineWidth = 2.0;
};

class QVResultGridItem : public QWidget {
    Q_OBJECT
public:
    QVResultGridItem(const QVGridItemLayout& layout, const QString& reuseIdentifier,
                     QWidget* parent = nullptr, FileRefBridge bridge = DefaultFileRefBridge());

    void initProperties();
    void prepareForReuse();
    bool isFlipped() const { return true; }
    void setItemSelectBoxClickAction();
    void clearHovering();
    void clearSelection();
    void setHovered(bool hovered);
    void setSelected(bool selected);
    // Takes the image (on the GUI thread, shortly after) only while the item still shows node.
    void updateImageViewWithImage(const QImage& image, const std::shared_ptr<OpNodeData>& node);
    void refImageWithImage(const QImage& image);
    void setDefaultLayout(const QVGridItemLayout&) {}

    QString reuseIdentifier() const { return m_reuseIdentifier; }
    int64_t index() const { return m_index; }
    void setIndex(int64_t index) { m_index = index; }
    std::shared_ptr<OpNodeData> node() const { return m_node; }
    void setNode(std::shared_ptr<OpNodeData> node);
    QImage itemImage() const { return m_itemImage; }
    void setItemImage(const QImage& image)
    {
        m_itemImage = image;
        update();
    }
    QString itemTitle() const { return m_itemTitle; }
    void setItemTitle(const QString& title);
    void setDelegate(QVResultGridItemDelegate* delegate) { m_delegate = delegate; }
    bool isHovered() const { return m_hovered; }
    bool isSelected() const { return m_selected; }
    bool useLayout() const { return m_useLayout; }
    QVGridItemLayout currentLayout;

    QPushButton* itemButton = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* itemImageView = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ShowCheck(int32_t state);

    FileRefBridge m_bridge;
    QString m_reuseIdentifier;
    int64_t m_index = 0;
    std::shared_ptr<OpNodeData> m_node;
    QImage m_itemImage;
    QString m_itemTitle;
    QVResultGridItemDelegate* m_delegate = nullptr;
    bool m_hovered = false;
    bool m_selected = false;
    bool m_useLayout = false;
};
