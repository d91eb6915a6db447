#pragma once
// A window whose title bar the application draws itself (see SBTintedWindowFrame): the frame fills
// the window and the content sits below the title bar and above the bottom border.

#include <QWidget>
#include <optional>

#include "controls/SBTintedWindowFrame.h"

class SBTintedWindow : public QWidget {
    Q_OBJECT
public:
    explicit SBTintedWindow(const QRect& contentRect = QRect(0, 0, 480, 360), QWidget* parent = nullptr);

    double titlebarHeight() const { return m_titlebarHeight; }
    void setTitlebarHeight(double height);
    QColor titlebarColor() const { return m_titlebarColor; }
    void setTitlebarColor(const QColor& color);
    std::optional<QColor> titleColor() const { return m_titleColor; }
    void setTitleColor(const std::optional<QColor>& color);
    QFont titleFont() const { return m_titleFont; }
    void setTitleFont(const QFont& font);
    double controlsXOffset() const { return m_controlsXOffset; }
    void setControlsXOffset(double offset);
    bool centerControls() const { return m_centerControls; }
    void setCenterControls(bool center);
    bool enableGradients() const { return m_enableGradients; }
    void setEnableGradients(bool enable);
    void setStyleMask(unsigned mask);
    void setContentBorderThickness(double thickness);

    // The content rectangle for the window's frame, in the frame's layout (bottom-left origin):
    // the whole frame in full screen, else (0, border, w, h - title-bar height).
    QRectF contentRectForFrameRect(const QRectF& frame) const;
    // The widget that holds the window's content.
    QWidget* contentView() const { return m_content; }
    SBTintedWindowFrame* _frameView() const { return m_frame; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeContent();

    SBTintedWindowFrame* m_frame = nullptr;
    QWidget* m_content = nullptr;
    double m_titlebarHeight = 22;
    QColor m_titlebarColor;
    std::optional<QColor> m_titleColor;
    QFont m_titleFont;
    double m_controlsXOffset = 0;
    bool m_centerControls = false;
    bool m_enableGradients = true;
};
