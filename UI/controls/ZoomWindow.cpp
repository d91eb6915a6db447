#include "controls/ZoomWindow.h"

#include <QGuiApplication>
#include <cmath>

namespace {
// The toolkit's own resize time: a fifth of a second for every 150 points the frame moves,
// as window managers commonly animate.
double BaseResizeTime(const QRect& from, const QRect& to)
{
    const double distance = std::abs(to.width() - from.width()) + std::abs(to.height() - from.height()) +
                            std::abs(to.x() - from.x()) + std::abs(to.y() - from.y());
    return 0.2 * distance / 150.0;
}
}  // namespace

double ZoomWindow::animationResizeTime(const QRect& newFrame) const
{
    double factor = m_animationTimeMultiplier;
    if (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) factor *= 10;
    return BaseResizeTime(geometry(), newFrame) * factor;
}
