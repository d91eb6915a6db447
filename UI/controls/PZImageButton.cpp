#include "controls/PZImageButton.h"

#include <QPainter>

namespace {
constexpr int kCaptionHeight = 18;
constexpr int kCaptionFontSize = 14;
}  // namespace

PZImageButton::PZImageButton(QWidget* parent) : FourImageButton(parent) {}

void PZImageButton::setImageRectsForNormalImage()
{
    m_dstRect = QRectF(0, 0, m_normalImage.width(), m_normalImage.height());
    m_srcRect = m_dstRect;
}

void PZImageButton::setTextWithName(const QString& text, const QRectF& frame)
{
    m_dstRect = QRectF(0, 0, frame.width(), frame.height());
    if (m_textField == nullptr) m_textField = new QLabel(this);
    m_textField->setTextFormat(Qt::PlainText);
    m_textField->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = m_textField->font();
    font.setPointSize(kCaptionFontSize);
    m_textField->setFont(font);
    m_textField->setAlignment(Qt::AlignCenter);
    m_textField->setText(text);
    m_textField->setGeometry(0, (height() - kCaptionHeight) / 2, width(), kCaptionHeight);
    m_textField->show();
}

QColor PZImageButton::captionColor(Look look) const
{
    return look == Look::kDisabled ? QColor(Qt::gray) : QColor(Qt::white);
}

void PZImageButton::drawImage(QPainter& painter, const QImage& image) const
{
    painter.drawImage(m_dstRect, image, m_srcRect);
}
