/*
 * Builds the record of one mounted volume, with its icon encoded as PNG. Both factories start from
 * the constructor, which sets path and name, and then take the shared removable-medium icon if the
 * path exists; the unmount one paints the eject badge over its own copy. The two base images are
 * made on first use and kept, so a QGuiApplication must exist by then, as QPixmap needs one.
 */
#include "shell/VolumeInfo.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPainter>

#include "controls/NamedImage.h"

namespace {

constexpr int kIconSize = 64;

// Falls back from the theme's icon to the application's, scaled to fit 64 by 64, and last to a
// plain coloured square, so callers needn't handle a missing icon.
QImage ThemeIcon(const char* name)
{
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    QImage image = icon.isNull() ? QImage() : icon.pixmap(kIconSize, kIconSize).toImage();
    if (image.isNull())
        image = ApplicationIconImage().scaled(kIconSize, kIconSize, Qt::KeepAspectRatio,
                                              Qt::SmoothTransformation);
    if (image.isNull()) {
        image = QImage(kIconSize, kIconSize, QImage::Format_ARGB32);
        image.fill(QColor(0x73, 0x83, 0xa3));
    }
    return image;
}

// The generic removable medium and the eject badge, made once.
const QImage& RemovableIcon()
{
    static const QImage icon = ThemeIcon("drive-removable-media");
    return icon;
}
const QImage& EjectBadge()
{
    static const QImage badge = [] {
        const QIcon icon = QIcon::fromTheme(QStringLiteral("media-eject"));
        if (!icon.isNull()) return icon.pixmap(kIconSize, kIconSize).toImage();
        QImage image(kIconSize, kIconSize, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x26, 0x32, 0x4b));
        painter.setPen(Qt::NoPen);
        // Without a theme icon the badge is drawn by hand: a triangle from y 8 to 38 and a bar
        // below it from y 46 to 56.
        painter.drawPolygon(QPolygon({QPoint(32, 8), QPoint(56, 38), QPoint(8, 38)}));
        painter.drawRect(8, 46, 48, 10);
        return image;
    }();
    return badge;
}

QByteArray Png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The icon of the volume at path: the removable-medium icon while the path is there.
QImage IconOfPath(const QString& path)
{
    return QFileInfo(path).exists() ? RemovableIcon() : QImage();
}

}  // namespace

VolumeInfo::VolumeInfo(const QString& path)
{
    if (path.isEmpty()) return;
    m_path = path;
    const QString clean = QDir::cleanPath(path);
    // "/media/usb/" is cleaned to "/media/usb" and gives "usb"; the root is kept as it is because
    // its fileName is empty.
    m_name = clean == QLatin1String("/") ? clean : QFileInfo(clean).fileName();
}

VolumeInfo VolumeInfo::volumeInfoForMountWithPath(const QString& path)
{
    VolumeInfo info(path);
    const QImage icon = path.isEmpty() ? RemovableIcon() : IconOfPath(path);
    if (!icon.isNull()) info.m_iconData = Png(icon);
    return info;
}

VolumeInfo VolumeInfo::volumeInfoForUnmountWithPath(const QString& path)
{
    VolumeInfo info(path);
    if (path.isEmpty()) {
        info.m_iconData = Png(EjectBadge());
        return info;
    }
    QImage image = IconOfPath(path);
    if (image.isNull()) return info;  // gone already: nothing to badge
    // ARGB32 keeps transparency and can be painted on; drawing detaches this image from the shared
    // icon, which stays unbadged.
    image = image.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width(), h = image.height();
    QPainter painter(&image);
    // For a 64 by 64 icon the badge is scaled to 42 by 42 and placed at x 21, y 22, so it ends at
    // the bottom edge.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Over the lower right: x from w/3, the lower two thirds.
    painter.drawImage(QRect(w / 3, h - 2 * h / 3, 2 * w / 3, 2 * h / 3), EjectBadge());
    painter.end();
    info.m_iconData = Png(image);
    return info;
}

QString VolumeInfo::description() const
{
    QStringList parts;
    if (!m_name.isEmpty()) parts << QStringLiteral("name = %1").arg(m_name);
    if (!m_path.isEmpty()) parts << QStringLiteral("path = %1").arg(m_path);
    if (!m_iconData.isEmpty()) parts << QStringLiteral("iconData = <yes>");
    return QStringLiteral("{") + parts.join(QStringLiteral("; ")) + QStringLiteral("}");
}
