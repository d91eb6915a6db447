#pragma once
// A borderless button with a pointing-hand cursor that shows a second image while the pointer is
// over it (when it is enabled, not checked and has a hover image), with a title in a colour given as a
// hexadecimal string. The disk list's Scan buttons and the recovery progress window's buttons. Without
// an image it draws a rounded frame in the title's colour (tinted while pointed at or pressed).

#include <QImage>
#include <QPushButton>

class NSHoverableButton : public QPushButton {
    Q_OBJECT
public:
    explicit NSHoverableButton(QWidget* parent = nullptr);

    // Size 0 keeps the font; an absent or unreadable colour string keeps the text colour.
    void setTitle(const QString& title, const QString& titleColorHex, double fontSize);
    void setImageName(const QString& image, const QString& pressedImage, const QString& hoverImage);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    QImage alternateImage() const { return m_alternateImage; }
    void setAlternateImage(const QImage& image);
    QImage hoverImage() const { return m_hoverImage; }
    void setHoverImage(const QImage& image);
    QColor titleColor() const { return m_titleColor; }
    bool isHovered() const { return m_hovered; }

    // The image the button shows now.
    QImage shownImage() const;
    // The colour the title is drawn in now (the given one; the disabled text colour when disabled).
    QColor shownTitleColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QImage m_image;
    QImage m_alternateImage;
    QImage m_hoverImage;
    QColor m_titleColor;
    bool m_hovered = false;
};
