/*
 * Supplies FourImageButton with the source and target rectangles, the caption colour and the
 * drawing step.
 */
#include "controls/PZImageButton.h"

#include <QPainter>

namespace {
constexpr int kCaptionHeight = 18;
}  // namespace

PZImageButton::PZImageButton(QWidget* parent) : FourImageButton(parent) {}

void PZImageButton::setImageRectsForNormalImage()
{
    m_dstRect = QRectF(0, 0, m_normalImage.width(), m_normalImage.height());
    m_srcRect = m_dstRect;
}

void PZImageButton::setTextWithName(const QString& text, const QRectF& frame)
{
    // Only the target changes, so the source part is scaled to frame's size; frame's origin is not
    // used.
    m_dstRect = QRectF(0, 0, frame.width(), frame.height());
    // Uses the button's present height: 40 puts the caption's top at (40 - 18) / 2 = 11.
    ShowCaption(text, QRect(0, (height() - kCaptionHeight) / 2, width(), kCaptionHeight));
}

QColor PZImageButton::captionColor(Look look) const
{
    return look == Look::kDisabled ? QColor(Qt::gray) : QColor(Qt::white);
}

void PZImageButton::drawImage(QPainter& painter, const QImage& image) const
{
    painter.drawImage(m_dstRect, image, m_srcRect);
}
