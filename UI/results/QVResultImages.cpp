#include "results/QVResultImages.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QStyle>

#include "controls/NamedImage.h"

namespace {

QPixmap StandardIcon(QStyle::StandardPixmap which)
{
    QStyle* style = QApplication::style();
    return style ? style->standardIcon(which).pixmap(16, 16) : QPixmap();
}

QPixmap Drawn(const QString& name)
{
    if (name == QLatin1String("deletered")) {
        QPixmap pixmap(12, 12);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0xff, 0x48, 0x48));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(1, 1, 10, 10));
        painter.setPen(QPen(Qt::white, 1.6));
        painter.drawLine(QPointF(3.5, 6), QPointF(8.5, 6));
        return pixmap;
    }
    if (name == QLatin1String("pause_normal")) return StandardIcon(QStyle::SP_MediaPause);
    if (name == QLatin1String("play_normal")) return StandardIcon(QStyle::SP_MediaPlay);
    if (name == QLatin1String("stop_normal")) return StandardIcon(QStyle::SP_MediaStop);
    if (name.endsWith(QLatin1String("IconImage"))) {
        // The icon kinds of the trees: 0 a file system, 1 a folder, 2..7 the categories, 8 a date
        // root, 9 a year or month, 10 any other group.
        const int kind = name.left(name.size() - 9).toInt();
        switch (kind) {
        case 0: return StandardIcon(QStyle::SP_DriveHDIcon);
        case 1: return StandardIcon(QStyle::SP_DirIcon);
        case 8:
        case 9: return StandardIcon(QStyle::SP_FileDialogDetailedView);
        default: return StandardIcon(QStyle::SP_FileIcon);
        }
    }
    return {};
}

}  // namespace

QPixmap ResultImage(const QString& name)
{
    static QHash<QString, QPixmap> cache;
    auto found = cache.constFind(name);
    if (found != cache.constEnd()) return *found;
    QPixmap pixmap = NamedPixmap(name);
    if (pixmap.isNull()) pixmap = Drawn(name);
    cache.insert(name, pixmap);
    return pixmap;
}
