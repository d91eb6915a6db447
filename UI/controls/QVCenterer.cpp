#include "controls/QVCenterer.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "controls/ZoomWindow.h"

namespace {
constexpr int kFadeMilliseconds = 300;
constexpr double kZoomTimeMultiplier = 0.3;
}  // namespace

QPointF CenteredOrigin(const QRectF& frame, const QRectF& target)
{
    return {target.x() + (target.width() - frame.width()) / 2,
            target.y() + (target.height() - frame.height()) / 2};
}

int WidthForWholeTitle(const QWidget* window)
{
    QString title = window ? window->windowTitle() : QString();
    if (title.isEmpty()) title = QGuiApplication::applicationDisplayName();
    // Title bars often use a bold or larger font than the application's: measured generously.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    constexpr int kFrameButtonsAndMargins = 180;
    return QFontMetrics(font).horizontalAdvance(title) + kFrameButtonsAndMargins;
}

void centerToTargetWindow(QWidget* window, const QWidget* target)
{
    if (window == nullptr) return;
    if (target != nullptr) {
        const QPointF origin =
            CenteredOrigin(QRectF(window->frameGeometry()), QRectF(target->frameGeometry()));
        window->move(qRound(origin.x()), qRound(origin.y()));
        return;
    }
    // Without a target the window goes to the middle of its screen rather than half off it.
    const QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QPointF origin =
        CenteredOrigin(QRectF(window->frameGeometry()), QRectF(screen->availableGeometry()));
    window->move(qRound(origin.x()), qRound(origin.y()));
}

void fadeIn(QWidget* window)
{
    if (window == nullptr) return;
    window->setWindowOpacity(0.0);
    window->show();
    window->raise();
    auto* animation = new QPropertyAnimation(window, "windowOpacity", window);
    animation->setDuration(kFadeMilliseconds);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void zoomInWithOvershot(QWidget* window, const QRect&, bool, bool)
{
    // Leaving the window at opacity 0 would hide it for good: it fades in instead.
    fadeIn(window);
}

ZoomWindow* createZoomWindowWithRect(QWidget* window, const QRect& rect)
{
    if (window == nullptr) return nullptr;
    // grab() renders a window that was never shown as well, so no show/hide round is needed.
    const QPixmap snapshot = window->grab();
    auto* zoom = new ZoomWindow();
    zoom->setAnimationTimeMultiplier(kZoomTimeMultiplier);
    zoom->setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
    zoom->setAttribute(Qt::WA_TranslucentBackground);
    zoom->setGeometry(rect);
    auto* image = new QLabel(zoom);
    image->setPixmap(snapshot);
    image->setScaledContents(true);
    auto* layout = new QVBoxLayout(zoom);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(image);
    return zoom;
}
