/*
 * Builds a frameless window from two stacked children: a frame that paints the bar and holds the
 * buttons, and a content widget above it. The appearance setters keep a copy for their getters and
 * hand the value to the frame; those that affect the content's room also call placeContent. The
 * frame's button signals come back here to close, maximise or go full screen.
 */
#include "controls/SBTintedWindow.h"

SBTintedWindow::SBTintedWindow(const QRect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint)
{
    m_frame = new SBTintedWindowFrame(this);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("contentView"));
    connect(m_frame, &SBTintedWindowFrame::closeClicked, this, &QWidget::close);
    connect(m_frame, &SBTintedWindowFrame::zoomClicked, this,
            [this] { isMaximized() ? showNormal() : showMaximized(); });
    connect(m_frame, &SBTintedWindowFrame::fullScreenClicked, this,
            [this] { isFullScreen() ? showNormal() : showFullScreen(); });
    // Both children must exist by now, because these setters use the frame and setTitlebarHeight
    // also places the content.
    setEnableGradients(true);
    setTitlebarHeight(22);
    setControlsXOffset(0);
    setTitlebarColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f));
    QFont font;
    font.setPointSize(13);
    setTitleFont(font);
    // The rectangle gives the content's size, so the bar is added to it: the default 480 x 360
    // makes a window 480 x 382.
    resize(contentRect.width(), contentRect.height() + int(m_titlebarHeight));
    if (contentRect.topLeft() != QPoint(0, 0)) move(contentRect.topLeft());
    placeContent();  // a hidden window hears of its size only when shown
}

void SBTintedWindow::setTitlebarHeight(double height)
{
    m_titlebarHeight = height;
    m_frame->_setTitlebarHeight(height);
    placeContent();
}

void SBTintedWindow::setTitlebarColor(const QColor& color)
{
    // Refused here as well as in the frame, so the stored colour stays equal to the one being
    // drawn.
    if (!color.isValid()) return;
    m_titlebarColor = color;
    m_frame->_setTitlebarColor(color);
}

void SBTintedWindow::setTitleColor(const std::optional<QColor>& color)
{
    m_titleColor = color;
    m_frame->_setTitleStringColor(color);
}

void SBTintedWindow::setTitleFont(const QFont& font)
{
    m_titleFont = font;
    m_frame->_setTitleStringFont(font);
}

void SBTintedWindow::setControlsXOffset(double offset)
{
    m_controlsXOffset = offset;
    m_frame->_setControlsXOffset(offset);
}

void SBTintedWindow::setCenterControls(bool center)
{
    m_centerControls = center;
    m_frame->_setCenterControls(center);
}

void SBTintedWindow::setEnableGradients(bool enable)
{
    m_enableGradients = enable;
    m_frame->_setDrawGradients(enable);
}

void SBTintedWindow::setStyleMask(unsigned mask)
{
    m_frame->setStyleMask(mask);
    // The full-screen bit changes the content rectangle.
    placeContent();
}

void SBTintedWindow::setContentBorderThickness(double thickness)
{
    m_frame->setContentBorderThickness(thickness);
    placeContent();
}

QRectF SBTintedWindow::contentRectForFrameRect(const QRectF& frame) const
{
    if (m_frame->isFullScreenFrame()) return {0, 0, frame.width(), frame.height()};
    const double border = m_frame->contentBorderThickness();
    return {0, border, frame.width(), frame.height() - m_titlebarHeight};
}

void SBTintedWindow::resizeEvent(QResizeEvent*)
{
    placeContent();
}

void SBTintedWindow::placeContent()
{
    m_frame->setGeometry(rect());
    // Without a border, a window 382 high with a 22-point bar gives y 0 and height 360, so top
    // becomes 22.
    const QRectF content = contentRectForFrameRect(QRectF(rect()));
    // Bottom-left layout to widget coordinates; the content is cut at the frame's top edge.
    const double top = height() - content.y() - content.height();
    m_content->setGeometry(
        QRectF(content.x(), top, content.width(), content.height() - std::max(0.0, -top)).toRect());
    // The frame fills the whole window; above the content it would hide it and take its clicks.
    m_frame->lower();
}
