#pragma once
// PZImageButton's base: a button drawn from four named images (normal, pressed,
// hover, disabled) with a caption. Which image shows follows three flags: tracking (the mouse button
// is down on it), focus (the pointer is inside) and usable (set by setButtonEnabled; a button that is
// not usable ignores clicks). Without a normal image the toolkit draws the button.

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

class FourImageButton : public QPushButton {
    Q_OBJECT
public:
    enum class Look { kToolkit, kPressed, kHover, kNormal, kDisabled };

    // The image a button shows for its flags; kToolkit when it has no normal image.
    static Look ChooseLook(bool hasNormalImage, bool enabled, bool usable, bool tracking, bool focus);

    explicit FourImageButton(QWidget* parent = nullptr);

    void setImageFromFileNormalName(const QString& normal, const QString& active, const QString& hover,
                                    const QString& disable);
    void setButtonEnabled(bool usable);
    bool isUsable() const { return m_usable; }
    bool isFocus() const { return m_isFocus; }
    void setIsFocus(bool focus) { m_isFocus = focus; }
    bool isTracking() const { return m_isTracking; }
    Look currentLook() const;
    QRectF dstRect() const { return m_dstRect; }
    QRectF srcRect() const { return m_srcRect; }
    QLabel* textField() const { return m_textField; }

protected:
    // Where the image goes once the images are set; the subclasses differ.
    virtual void setImageRectsForNormalImage() = 0;
    // The caption's colour for the look; the subclasses differ.
    virtual QColor captionColor(Look look) const = 0;
    // Draws the chosen image into dstRect.
    virtual void drawImage(QPainter& painter, const QImage& image) const = 0;

    // Shows the caption (system font of 14 points, centred, plain text, no clicks) in rect.
    void ShowCaption(const QString& text, const QRect& rect);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

    QImage m_normalImage, m_activeImage, m_hoverImage, m_disableImage;
    QPointer<QLabel> m_textField;
    bool m_isTracking = false;
    bool m_isFocus = false;
    bool m_usable = true;
    QRectF m_dstRect;
    QRectF m_srcRect;
};
