/*
 * Draws a push button entirely by itself, from up to three images or, without one, as a rounded
 * frame with its title. The setters and the enter and leave events only store state and ask for a
 * repaint; paintEvent() then derives image and colours from that state. Nothing derived is kept,
 * so there is no second copy to hold in step.
 */
#include "controls/NSHoverableButton.h"

#include <QPainter>

#include "controls/NamedImage.h"
#include "controls/PZAdditions.h"

NSHoverableButton::NSHoverableButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
}

// Each part can be left alone: a null or unreadable colour keeps the previous one, and a font size
// of 0 or less keeps the font. The title is always replaced, with a null one clearing it.
void NSHoverableButton::setTitle(const QString& title, const QString& titleColorHex, double fontSize)
{
    if (!titleColorHex.isNull()) {
        if (auto color = colorWithHexString(titleColorHex)) m_titleColor = *color;
    }
    if (fontSize > 0) {
        QFont font = this->font();
        font.setPointSizeF(fontSize);
        setFont(font);
    }
    setText(title.isNull() ? QString() : title);
    update();
}

// All three images are replaced at each call, so a null name removes the earlier image. Without a
// pressed or hover image the button shows its normal one in that state.
void NSHoverableButton::setImageName(const QString& image, const QString& pressedImage,
                                     const QString& hoverImage)
{
    setImage(image.isNull() ? QImage() : NamedImage(image));
    setAlternateImage(pressedImage.isNull() ? QImage() : NamedImage(pressedImage));
    setHoverImage(hoverImage.isNull() ? QImage() : NamedImage(hoverImage));
}

void NSHoverableButton::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void NSHoverableButton::setAlternateImage(const QImage& image)
{
    m_alternateImage = image;
    update();
}

void NSHoverableButton::setHoverImage(const QImage& image)
{
    m_hoverImage = image;
    update();
}

QImage NSHoverableButton::shownImage() const
{
    // Chosen from the state at each paint, so a change of state while the pointer is inside cannot
    // leave the hover image standing in for the normal one.
    if (isDown() && !m_alternateImage.isNull()) return m_alternateImage;
    if (m_hovered && isEnabled() && !isChecked() && !m_hoverImage.isNull()) return m_hoverImage;
    return m_image;
}

QColor NSHoverableButton::shownTitleColor() const
{
    const QColor color = m_titleColor.isValid() ? m_titleColor : palette().color(QPalette::ButtonText);
    // A disabled button takes the palette's grey even if a title colour was set.
    return isEnabled() ? color : palette().color(QPalette::Disabled, QPalette::ButtonText);
}

void NSHoverableButton::paintEvent(QPaintEvent*)
{
    const QImage image = shownImage();
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor title = shownTitleColor();
    if (!image.isNull()) {
        // The image is stretched to the whole button, and a title, if there is one, is drawn over
        // it.
        painter.drawImage(rect(), image);
    } else {
        // No image: a rounded frame in the title's colour, tinted while pointed at and pressed, so a
        // text-only button still reads as a button and keeps its colour.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = Qt::white;
        if (isEnabled() && (isDown() || m_hovered)) {
            fill = title;
            // Pressing wins over hovering, so a button both pressed and pointed at gets the
            // stronger tint of 0.22.
            fill.setAlphaF(isDown() ? 0.22 : 0.10);
        }
        painter.setPen(QPen(title, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(frame, 4, 4);
    }
    if (!text().isEmpty()) {
        painter.setFont(font());
        painter.setPen(title);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
}

void NSHoverableButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    m_hovered = true;
    update();
}

void NSHoverableButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    m_hovered = false;
    update();
}
