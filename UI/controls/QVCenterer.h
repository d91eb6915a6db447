#pragma once
// Window helpers: centring a window on another, fading a window in, and a borderless snapshot of a
// window (a ZoomWindow) that stands ready for a zoom effect.

#include <QRect>

class QWidget;
class ZoomWindow;

// Moves the window so that its middle meets the target's middle; its size does not change. Without
// a target the window is centred on its screen.
void centerToTargetWindow(QWidget* window, const QWidget* target);
// The origin that centring gives, for frames in one coordinate system (the same in both axes'
// directions, so top-left and bottom-left origins agree).
QPointF CenteredOrigin(const QRectF& frame, const QRectF& target);

// The least width at which a window manager shows the title whole: the title (the window's own, else
// the application's display name) in the title-bar font, and room for the frame's buttons.
int WidthForWholeTitle(const QWidget* window);

// Sets the window's opacity to 0, shows it in front and animates the opacity to 1 in 0.3 s.
void fadeIn(QWidget* window);
// Fades the window in as fadeIn does; the rectangle and flags are not used.
void zoomInWithOvershot(QWidget* window, const QRect& overshot, bool fade, bool makeKey);
// A borderless, transparent-backed window covering rect (screen coordinates) that shows a snapshot
// of the window; its animation-time factor is 0.3. The caller owns it.
ZoomWindow* createZoomWindowWithRect(QWidget* window, const QRect& rect);
