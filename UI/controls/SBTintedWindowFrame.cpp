/*
 * Paints a window's title bar, bottom border and overlay from one base colour and holds its three
 * buttons. _setTitlebarColor derives the related colours once, and painting then picks the bar's
 * active or inactive shade by the key flag. The setters store their value and end in relayout,
 * which places the buttons and asks for a repaint. paintEvent and renderFrame share draw, the
 * first taking the flag from the window and the second from its caller.
 */
#include "controls/SBTintedWindowFrame.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <algorithm>

#include "controls/NamedImage.h"

namespace {

constexpr double kCornerRadius = 4;
// Offsets added to each channel of a base colour: negative ones darken, positive ones lighten.
// Those with NoKey in their names make the colours returned when key is false.
constexpr double kSeparatorOffset = -0.15;
constexpr double kSeparatorNoKeyOffset = -0.08;
constexpr double kNoKeyOffset = 0.08;
constexpr double kHighlightOffset = 0.5;
constexpr double kTitleNoKeyOffset = 0.2;
constexpr double kDerivedTitleOffset = -0.4;
constexpr QSize kTrafficLightSize(14, 16);
const QRectF kImageArea(100, 0, 300, 40);  // x and size; y follows the title bar

TintComponents ComponentsOf(const QColor& color)
{
    return {color.redF(), color.greenF(), color.blueF(), color.alphaF()};
}

bool IsGrey(const QColor& color)
{
    // Compares 8-bit channels, so colours that differ only in finer steps still count as grey.
    return color.red() == color.green() && color.green() == color.blue();
}

// Plus-darker over an opaque colour: each channel max(0, source + destination - 1).
QColor PlusDarker(const QColor& source, const QColor& destination)
{
    // The default bar's separator, 0.35 over 0.5, sums to less than 1 and becomes 0, which is
    // black; 0.9 over 0.9 gives 0.8.
    auto channel = [](double s, double d) { return std::clamp(s + d - 1.0, 0.0, 1.0); };
    return QColor::fromRgbF(float(channel(source.redF(), destination.redF())),
                            float(channel(source.greenF(), destination.greenF())),
                            float(channel(source.blueF(), destination.blueF())));
}

}  // namespace

QColor TintComponents::toQColor() const
{
    // Clamping waits until this conversion so that offsetColor can work with channels outside 0 to
    // 1.
    auto unit = [](double v) { return float(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromRgbF(unit(red), unit(green), unit(blue), unit(alpha));
}

SBTintedWindowFrame::SBTintedWindowFrame(QWidget* owner) : QWidget(owner)
{
    m_titleStringFont.setPointSize(13);
    auto makeButton = [this](const QString& name, const QColor& colour) {
        // The frame is the parent and deletes the button.
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        // relayout needs this height to turn a bottom-left origin into the button's top edge.
        button->setFixedSize(kTrafficLightSize);
        button->setAutoRaise(true);
        button->setStyleSheet(
            QStringLiteral("QToolButton { border: none; border-radius: 6px; background: %1; }")
                .arg(colour.name()));
        return button;
    };
    m_close = makeButton(QStringLiteral("closeButton"), QColor(0xfc, 0x5f, 0x57));
    m_zoom = makeButton(QStringLiteral("zoomButton"), QColor(0x28, 0xc8, 0x40));
    m_fullScreen = makeButton(QStringLiteral("fullScreenButton"), QColor(0x8e, 0x8e, 0x93));
    connect(m_close, &QToolButton::clicked, this, &SBTintedWindowFrame::closeClicked);
    connect(m_zoom, &QToolButton::clicked, this, &SBTintedWindowFrame::zoomClicked);
    connect(m_fullScreen, &QToolButton::clicked, this, &SBTintedWindowFrame::fullScreenClicked);
    // Has to follow the creation of the buttons, since it ends in relayout, which uses all three.
    _setTitlebarColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f));
    m_titlebarSeparatorColor = {0.3, 0.3, 0.3, 1};
    _setTitlebarColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f));
}

// Shifts the three channels equally and leaves alpha alone. For a grey, green and blue are first
// copied from red, so that fine differences between them do not tint the result.
TintComponents SBTintedWindowFrame::offsetColor(const TintComponents& color, double offset, bool isGrey)
{
    TintComponents c = color;
    if (isGrey) c.green = c.blue = c.red;
    c.red += offset;
    c.green += offset;
    c.blue += offset;
    // A negative channel gives half of itself to the other two, in the order red, green, blue.
    if (c.red < 0) c.green += c.red / 2, c.blue += c.red / 2;
    // Each test sees what the earlier ones changed. Take 0.1, 0.5, 0.9 with offset -0.4: the
    // channels become -0.3, 0.1, 0.5. Red adds -0.15 to the others, giving green -0.05 and blue
    // 0.35; green then adds -0.025, leaving red -0.325 and blue 0.325. The negative channels stay
    // negative until toQColor clamps them.
    if (c.green < 0) c.red += c.green / 2, c.blue += c.green / 2;
    if (c.blue < 0) c.green += c.blue / 2, c.red += c.blue / 2;
    return c;
}

TintComponents SBTintedWindowFrame::offsetColor(const QColor& color, double offset)
{
    return offsetColor(ComponentsOf(color), offset, IsGrey(color));
}

void SBTintedWindowFrame::_setTitlebarHeight(double height)
{
    m_titlebarHeight = height;
    relayout();
}

void SBTintedWindowFrame::_setTitlebarColor(const QColor& color)
{
    if (!color.isValid()) return;
    const bool grey = IsGrey(color);
    m_titlebarColor = ComponentsOf(color);
    // From the default 0.5 grey come 0.35 for the separator, 0.42 for the inactive separator, 0.58
    // for the inactive bar and 1 for the highlight.
    m_titlebarSeparatorColor = offsetColor(m_titlebarColor, kSeparatorOffset, grey);
    m_titlebarSeparatorColorNoKey = offsetColor(m_titlebarColor, kSeparatorNoKeyOffset, grey);
    m_titlebarColorNoKey = offsetColor(m_titlebarColor, kNoKeyOffset, grey);
    m_contentBorderHighlightColor = offsetColor(m_titlebarColor, kHighlightOffset, grey);
    relayout();
}

void SBTintedWindowFrame::_setTitleStringColor(const std::optional<QColor>& color)
{
    m_titleStringColor = color;
    if (color && color->isValid())
        m_titleStringColorNoKey = offsetColor(*color, kTitleNoKeyOffset).toQColor();
    relayout();
}

void SBTintedWindowFrame::_setTitleStringFont(const QFont& font)
{
    m_titleStringFont = font;
    relayout();
}

void SBTintedWindowFrame::_setControlsXOffset(double offset)
{
    m_controlsXOffset = offset;
    relayout();
}

void SBTintedWindowFrame::_setCenterControls(bool center)
{
    m_shouldCenterControls = center;
    relayout();
}

void SBTintedWindowFrame::_setDrawGradients(bool draw)
{
    m_shouldDrawGradients = draw;
    relayout();
}

void SBTintedWindowFrame::setStyleMask(unsigned mask)
{
    m_styleMask = mask;
    relayout();
}

void SBTintedWindowFrame::setContentBorderThickness(double thickness)
{
    // A negative thickness becomes 0, which drawContentBorder treats as no border.
    m_contentBorderThickness = std::max(0.0, thickness);
    relayout();
}

QRectF SBTintedWindowFrame::titlebarRect() const
{
    // In a frame 382 high a 22-point bar has y 360, which ToWidget turns into 0.
    return {0, height() - m_titlebarHeight, double(width()), m_titlebarHeight};
}

double SBTintedWindowFrame::_centeredTrafficLightsY() const
{
    return height() - titlebarRect().height() / 2 - 15;
}

QPointF SBTintedWindowFrame::_closeButtonOrigin() const
{
    // Without centring, the position is counted from the frame's top whatever the bar's height: 19
    // less the button's 16 leaves it 3 points down.
    return {6 + m_controlsXOffset, m_shouldCenterControls ? _centeredTrafficLightsY() : height() - 19.0};
}

QPointF SBTintedWindowFrame::_zoomButtonOrigin() const
{
    return {46 + m_controlsXOffset, m_shouldCenterControls ? _centeredTrafficLightsY() : height() - 19.0};
}

QPointF SBTintedWindowFrame::_fullScreenButtonOrigin() const
{
    // At offset 0 the 14-point button ends 6 points short of the right edge, matching the close
    // button's 6 on the left. A positive offset moves it right, like the other two.
    return {width() - 20 + m_controlsXOffset,
            m_shouldCenterControls ? _centeredTrafficLightsY() : height() - 20.0};
}

bool SBTintedWindowFrame::isFullScreenFrame() const
{
    // Either the style bit or the window's real state is enough.
    return (m_styleMask & kStyleFullScreen) != 0 || (window() != nullptr && window()->isFullScreen());
}

bool SBTintedWindowFrame::_shouldUseDarkShadow() const
{
    // With no usable title colour the light shadow is chosen.
    if (!m_titleStringColor || !m_titleStringColor->isValid()) return false;
    const QColor& c = *m_titleStringColor;
    if (IsGrey(c)) return c.redF() >= 0.5;
    // One bright channel is enough: pure blue takes the dark shadow.
    return c.redF() >= 0.5 || c.greenF() >= 0.5 || c.blueF() >= 0.5;
}

QColor SBTintedWindowFrame::_defaultTitleStringShadowColor() const
{
    return _shouldUseDarkShadow() ? QColor::fromRgbF(0, 0, 0, 0.7f) : QColor::fromRgbF(1, 1, 1, 0.7f);
}

QColor SBTintedWindowFrame::titlebarColor(bool key) const
{
    return (key ? m_titlebarColor : m_titlebarColorNoKey).toQColor();
}

QColor SBTintedWindowFrame::titlebarSeparatorColor(bool key) const
{
    return (key ? m_titlebarSeparatorColor : m_titlebarSeparatorColorNoKey).toQColor();
}

QColor SBTintedWindowFrame::contentBorderHighlightColor() const
{
    return m_contentBorderHighlightColor.toQColor();
}

std::optional<QColor> SBTintedWindowFrame::titleStringColor(bool key) const
{
    return key ? m_titleStringColor : m_titleStringColorNoKey;
}

QRectF SBTintedWindowFrame::ToWidget(const QRectF& rect) const
{
    // The rectangle's own height is subtracted because y names its bottom edge in the layout and
    // its top edge in the widget.
    return {rect.x(), height() - rect.y() - rect.height(), rect.width(), rect.height()};
}

void SBTintedWindowFrame::relayout()
{
    // The buttons follow the full-screen state only when this runs, on a setter call or a resize.
    // They are moved even while hidden, so their places are right when they show again.
    const bool hidden = isFullScreenFrame();
    auto place = [this, hidden](QToolButton* button, const QPointF& origin) {
        button->setVisible(!hidden);
        button->move(qRound(origin.x()), qRound(height() - origin.y() - button->height()));
    };
    place(m_close, _closeButtonOrigin());
    place(m_zoom, _zoomButtonOrigin());
    place(m_fullScreen, _fullScreenButtonOrigin());
    update();
}

void SBTintedWindowFrame::resizeEvent(QResizeEvent*)
{
    relayout();
}

void SBTintedWindowFrame::changeEvent(QEvent* event)
{
    // Activation changes the bar's colours without a resize or a setter call, so the repaint is
    // requested here.
    if (event->type() == QEvent::ActivationChange) update();
    QWidget::changeEvent(event);
}

void SBTintedWindowFrame::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    draw(painter, event->rect(), window() != nullptr && window()->isActiveWindow());
    drawTitleString();
}

QImage SBTintedWindowFrame::renderFrame(bool key) const
{
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // drawTitleString is left out, so rendering changes no state of the frame.
    draw(painter, rect(), key);
    return image;
}

void SBTintedWindowFrame::draw(QPainter& painter, const QRect& dirty, bool key) const
{
    // Source mode overwrites what is there; painting transparent in source-over mode would change
    // nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(dirty, Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    // Set after the clearing, so that the corners outside the rounded path are left transparent.
    painter.setClipPath(clip);
    painter.fillRect(dirty, palette().window());
    // This style covers the whole frame in the title-bar colour, in full screen too, and draws no
    // separate bar, separator or border.
    if (m_styleMask & kStyleTexturedBackground) {
        drawTexturedBackground(painter, dirty, key);
        return;
    }
    if (!isFullScreenFrame()) {
        // The border comes first, so the bar lies on top where a thick border reaches it.
        drawContentBorder(painter, key);
        drawTitlebar(painter, key);
    }
}

void SBTintedWindowFrame::drawTitlebar(QPainter& painter, bool key) const
{
    const QRectF bar = ToWidget(titlebarRect());
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(bar, titlebarColor(key));
    drawOverlayGradientInRect(painter, bar);
    // The separator along the bar's bottom edge, composited plus-darker over the bar.
    const QRectF separator = ToWidget(QRectF(0, height() - m_titlebarHeight, width(), 1));
    // Drawn after the overlay so as not to be lightened by it. The plain bar colour serves as the
    // destination because the overlay fades out towards this edge.
    painter.fillRect(separator, PlusDarker(titlebarSeparatorColor(key), titlebarColor(key)));
    const QImage image = NamedImage(QStringLiteral("1.png"));
    if (!image.isNull()) {
        // The area stands on the bar's bottom edge. With a 22-point bar its widget y is -18, so
        // only the lower 22 of its 40 points fall inside the frame.
        const QRectF area(kImageArea.x(), height() - m_titlebarHeight, kImageArea.width(),
                          kImageArea.height());
        painter.drawImage(ToWidget(area), image);
    }
}

void SBTintedWindowFrame::drawContentBorder(QPainter& painter, bool key) const
{
    const double t = m_contentBorderThickness;
    if (t <= 0) return;
    painter.fillRect(ToWidget(QRectF(0, 0, width(), t)), titlebarColor(key));
    // For a thickness of 30 the separator lies at y 29 and the highlight at y 28; the highlight is
    // painted after the overlay and keeps its exact colour.
    painter.fillRect(ToWidget(QRectF(0, t - 1, width(), 1)), m_titlebarSeparatorColor.toQColor());
    drawOverlayGradientInRect(painter, ToWidget(QRectF(0, 0, width(), t)));
    painter.fillRect(ToWidget(QRectF(0, t - 2, width(), 1)), contentBorderHighlightColor());
}

void SBTintedWindowFrame::drawTexturedBackground(QPainter& painter, const QRect& dirty, bool key) const
{
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrushOrigin(0, 0);  // a pattern lines up with the top edge
    painter.fillRect(dirty, titlebarColor(key));
    // Spans the whole frame, not just the dirty area, so a partial repaint gives each height the
    // same shade as a full one.
    drawOverlayGradientInRect(painter, QRectF(rect()));
}

void SBTintedWindowFrame::drawOverlayGradientInRect(QPainter& painter, const QRectF& rect) const
{
    if (!m_shouldDrawGradients) return;
    painter.save();
    // Plus mode adds light: a 0.5 channel reaches 0.8 at the top and stays 0.5 at the bottom. The
    // save and restore around it keep this mode from the caller's later fills.
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    // From transparent white at the bottom to white at alpha 0.3 at the top.
    QLinearGradient gradient(rect.bottomLeft(), rect.topLeft());
    gradient.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0));
    gradient.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.3f));
    painter.fillRect(rect, gradient);
    painter.restore();
}

void SBTintedWindowFrame::drawTitleString()
{
    // No title text is drawn; a window with a title and no title colour gets one derived from the bar.
    if (window() == nullptr || window()->windowTitle().isEmpty() || m_titleStringColor) return;
    // The setter asks for another repaint from within paintEvent; the colour is set by then, so
    // the test above ends the cycle. The default 0.5 bar gives a title colour of 0.1, or 0.3 when
    // inactive.
    _setTitleStringColor(offsetColor(m_titlebarColor, kDerivedTitleOffset, false).toQColor());
}
