/*
 * Shows one picture, or its title while there is none, on a dark background. showItem() keeps the
 * image at full size, and rescale() makes the pixmap from that copy on every new item and resize,
 * so shrinking and growing again loses no detail.
 */
#include "results/QVLargePreview.h"

#include <QPixmap>

QVLargePreview::QVLargePreview(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("coverFlowLargeView"));
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
    // The picture follows the room it is given; it never asks for more.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumHeight(160);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0x2b, 0x2f, 0x3a));
    colours.setColor(QPalette::WindowText, QColor(0xee, 0xf1, 0xf8));
    setPalette(colours);
}

void QVLargePreview::showItem(const QImage& image, const QString& title)
{
    m_image = image;
    m_title = title;
    setToolTip(title);
    rescale();
}

void QVLargePreview::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    rescale();
}

void QVLargePreview::rescale()
{
    if (m_image.isNull()) {
        setPixmap(QPixmap());
        setText(m_title);
        return;
    }
    const QSize room = contentsRect().size() - QSize(16, 16);
    if (room.width() <= 0 || room.height() <= 0) return;
    // A 4000x3000 image in an 800x800 room gets the target 800x800 and ends as 800x600; a 100x50
    // one keeps its size.
    const QSize target = m_image.size().boundedTo(room);
    setPixmap(QPixmap::fromImage(m_image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}
