#pragma once
// The frame of a tinted window, drawn by the application: a solid title bar (lighter when the
// window is not active), an optional white overlay gradient, a one-point separator, the image "1.png"
// in a 300 x 40 area, the close/zoom/full-screen buttons, and a bottom border in the title-bar
// colours. The title text is never drawn.
//
// Geometry is given as the frame's own layout: origin at the bottom left, y upwards, w and h the
// frame's size (titlebarRect, button origins); drawing converts it to the widget's top-left origin.

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <optional>

class QToolButton;

// Colour components that may leave 0…1 (an offset colour is not clamped); toQColor clamps.
struct TintComponents {
    double red = 0, green = 0, blue = 0, alpha = 1;
    QColor toQColor() const;
    bool operator==(const TintComponents&) const = default;
};

class SBTintedWindowFrame : public QWidget {
    Q_OBJECT
public:
    // Parts of the window's style that change how the frame draws.
    static constexpr unsigned kStyleTexturedBackground = 0x100;
    static constexpr unsigned kStyleFullScreen = 0x4000;

    explicit SBTintedWindowFrame(QWidget* owner);

    void _setTitlebarHeight(double height);
    // An invalid colour is refused: the bar keeps the colour it has.
    void _setTitlebarColor(const QColor& color);
    void _setTitleStringColor(const std::optional<QColor>& color);
    void _setTitleStringFont(const QFont& font);
    void _setControlsXOffset(double offset);
    void _setCenterControls(bool center);
    void _setDrawGradients(bool draw);
    void setStyleMask(unsigned mask);
    unsigned styleMask() const { return m_styleMask; }
    void setContentBorderThickness(double thickness);
    double contentBorderThickness() const { return m_contentBorderThickness; }

    double titlebarHeight() const { return m_titlebarHeight; }
    QRectF titlebarRect() const;
    QPointF _closeButtonOrigin() const;
    QPointF _zoomButtonOrigin() const;
    QPointF _fullScreenButtonOrigin() const;
    double _centeredTrafficLightsY() const;
    bool isFullScreenFrame() const;

    static TintComponents offsetColor(const TintComponents& color, double offset, bool isGrey);
    static TintComponents offsetColor(const QColor& color, double offset);
    bool _shouldUseDarkShadow() const;
    // The title shadow's colour: black or white at alpha 0.7, offset (0, -1), blur 1.
    QColor _defaultTitleStringShadowColor() const;

    QColor titlebarColor(bool key) const;
    QColor titlebarSeparatorColor(bool key) const;
    QColor contentBorderHighlightColor() const;
    std::optional<QColor> titleStringColor(bool key) const;
    bool shouldDrawGradients() const { return m_shouldDrawGradients; }

    // Paints the frame into an image of the widget's size, as active (key) or not: for tests and
    // screenshots that need both states without a window manager.
    QImage renderFrame(bool key) const;

signals:
    void closeClicked();
    void zoomClicked();
    void fullScreenClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();
    void draw(QPainter& painter, const QRect& dirty, bool key) const;
    void drawTitlebar(QPainter& painter, bool key) const;
    void drawContentBorder(QPainter& painter, bool key) const;
    void drawTexturedBackground(QPainter& painter, const QRect& dirty, bool key) const;
    void drawOverlayGradientInRect(QPainter& painter, const QRectF& rect) const;
    void drawTitleString();
    // A rectangle of the frame's layout (bottom-left origin) in widget coordinates.
    QRectF ToWidget(const QRectF& rect) const;

    double m_titlebarHeight = 22;
    TintComponents m_titlebarColor{0.5, 0.5, 0.5, 1};
    std::optional<QColor> m_titleStringColor;
    QFont m_titleStringFont;
    double m_controlsXOffset = 0;
    bool m_shouldCenterControls = false;
    bool m_shouldDrawGradients = true;
    TintComponents m_titlebarColorNoKey{0.58, 0.58, 0.58, 1};
    TintComponents m_titlebarSeparatorColor{0.3, 0.3, 0.3, 1};
    TintComponents m_titlebarSeparatorColorNoKey{0.42, 0.42, 0.42, 1};
    TintComponents m_contentBorderHighlightColor{1, 1, 1, 1};
    std::optional<QColor> m_titleStringColorNoKey;
    unsigned m_styleMask = 0;
    double m_contentBorderThickness = 0;
    QToolButton* m_close = nullptr;
    QToolButton* m_zoom = nullptr;
    QToolButton* m_fullScreen = nullptr;
};
