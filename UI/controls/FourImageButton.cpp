/*
 * Reduces a button's mouse and enabled state to one look and paints the image for it. The event
 * handlers set the flags and repaint at once; paintEvent then asks currentLook, recolours the
 * caption and hands the image to the subclass's drawImage. Subclasses also supply the image
 * rectangles and the caption colours.
 */
#include "controls/FourImageButton.h"

#include <QMouseEvent>
#include <QPainter>

#include "controls/NamedImage.h"

// The order of the tests sets the precedence: disabled beats pressed, and pressed beats hover. A
// usable button held down with the pointer inside has both tracking and focus set and shows
// kPressed.
FourImageButton::Look FourImageButton::ChooseLook(bool hasNormalImage, bool enabled, bool usable,
                                                  bool tracking, bool focus)
{
    if (!hasNormalImage) return Look::kToolkit;
    if (!(enabled && usable)) return Look::kDisabled;
    if (tracking) return Look::kPressed;
    if (focus) return Look::kHover;
    return Look::kNormal;
}

FourImageButton::FourImageButton(QWidget* parent) : QPushButton(parent)
{
    setMouseTracking(true);
}

void FourImageButton::setImageFromFileNormalName(const QString& normal, const QString& active,
                                                 const QString& hover, const QString& disable)
{
    m_normalImage = NamedImage(normal);
    m_activeImage = NamedImage(active);
    m_hoverImage = NamedImage(hover);
    m_disableImage = NamedImage(disable);
    // Called after the images are loaded, so that a subclass can derive its rectangles from them.
    setImageRectsForNormalImage();
    setFlat(true);
    update();
}

void FourImageButton::ShowCaption(const QString& text, const QRect& rect)
{
    constexpr int kCaptionFontSize = 14;
    // A later call reuses the label and only changes its text and place.
    if (m_textField == nullptr) m_textField = new QLabel(this);
    m_textField->setTextFormat(Qt::PlainText);
    // Clicks on the caption must reach the button beneath it.
    m_textField->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = m_textField->font();
    font.setPointSize(kCaptionFontSize);
    m_textField->setFont(font);
    m_textField->setAlignment(Qt::AlignCenter);
    m_textField->setText(text);
    m_textField->setGeometry(rect);
    m_textField->show();
}

void FourImageButton::setButtonEnabled(bool usable)
{
    // Kept apart from isEnabled: the widget stays enabled and still receives the mouse events,
    // which the handlers below then swallow.
    m_usable = usable;
    repaint();
}

FourImageButton::Look FourImageButton::currentLook() const
{
    return ChooseLook(!m_normalImage.isNull(), isEnabled(), m_usable, m_isTracking, m_isFocus);
}

void FourImageButton::paintEvent(QPaintEvent* event)
{
    const Look look = currentLook();
    if (m_textField != nullptr) {
        // The caption paints itself as a child widget, so its colour is set here, ahead of the
        // early return for the toolkit's look.
        QPalette palette = m_textField->palette();
        palette.setColor(QPalette::WindowText, captionColor(look));
        m_textField->setPalette(palette);
    }
    if (look == Look::kToolkit) {
        QPushButton::paintEvent(event);
        return;
    }
    const QImage* image = nullptr;
    switch (look) {
        case Look::kPressed:
            image = &m_activeImage;
            break;
        case Look::kHover:
            image = &m_hoverImage;
            break;
        case Look::kNormal:
            image = &m_normalImage;
            break;
        case Look::kDisabled:
            image = &m_disableImage;
            break;
        case Look::kToolkit:
            break;
    }
    // There is no fallback to the normal image: a look whose image is null draws nothing but the
    // caption.
    if (image == nullptr || image->isNull()) return;
    QPainter painter(this);
    drawImage(painter, *image);
}

void FourImageButton::mousePressEvent(QMouseEvent* event)
{
    if (!m_usable) {
        event->accept();  // taken, but no action follows
        return;
    }
    if (isEnabled()) {
        m_isTracking = true;
        repaint();
    }
    QPushButton::mousePressEvent(event);
}

void FourImageButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_usable) {
        event->accept();
        return;
    }
    // The base class emits clicked from here, so slots still see isTracking() as true.
    QPushButton::mouseReleaseEvent(event);
    m_isTracking = false;
    repaint();
}

void FourImageButton::enterEvent(QEnterEvent* event)
{
    if (isEnabled()) {
        m_isFocus = true;
        repaint();
    }
    QPushButton::enterEvent(event);
}

void FourImageButton::leaveEvent(QEvent* event)
{
    // Cleared without the isEnabled test of enterEvent, since the button may have been disabled
    // while the pointer was inside.
    m_isFocus = false;
    repaint();
    QPushButton::leaveEvent(event);
}
