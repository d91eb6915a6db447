/*
 * Sets the geometry, caption colours and check mark of a selectable button. The check mark exists
 * only after setTextWithName; before that, changeSelect records the flag and has no picture to
 * change.
 */
#include "controls/TypeButton.h"

#include <QPainter>

#include "controls/NamedImage.h"

namespace {
const QColor kCaptionBlue(141, 150, 185);
}  // namespace

TypeButton::TypeButton(QWidget* parent) : FourImageButton(parent) {}

void TypeButton::setImageRectsForNormalImage()
{
    m_dstRect = QRectF(kImageRect);
    m_srcRect = m_dstRect;
}

void TypeButton::setTextWithName(const QString& text)
{
    // A new caption also selects the button, overriding an earlier changeSelect(false).
    m_isSelect = true;
    ShowCaption(text, QRect(kCaptionRect));
    // Made on the first call and reused afterwards, so setting the text again does not stack a
    // second label.
    if (m_checkBox == nullptr) m_checkBox = new QLabel(this);
    m_checkBox->setGeometry(kCheckRect);
    m_checkBox->setScaledContents(true);
    m_checkBox->setPixmap(NamedPixmap(QStringLiteral("checkbox_yes")));
    m_checkBox->show();
}

void TypeButton::changeSelect(bool select)
{
    m_isSelect = select;
    if (m_checkBox != nullptr)
        m_checkBox->setPixmap(
            NamedPixmap(select ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no")));
}

QColor TypeButton::captionColor(Look look) const
{
    switch (look) {
        case Look::kHover: {
            QColor faded = kCaptionBlue;
            faded.setAlphaF(0.8f);
            return faded;
        }
        case Look::kDisabled:
            return QColor(Qt::gray);
        default:
            return kCaptionBlue;
    }
}

void TypeButton::drawImage(QPainter& painter, const QImage& image) const
{
    // Only the destination rectangle is passed, so the whole image is scaled into it whatever its
    // own size.
    painter.drawImage(m_dstRect, image);
}
