/*
 * Turns engine file times into localized text and file extensions into small theme icons.
 */
#include "qt/QVUIPublicQt.h"

#include <QDateTime>
#include <QIcon>
#include <QLocale>
#include <QMimeDatabase>
#include <QPixmap>

#include "ops/QVUIPublic.h"
#include "trees/OpNodeData.h"

QString FormatFileTimeToString(uint64_t fileTime)
{
    const QDateTime when = QDateTime::fromSecsSinceEpoch(FileTimeToUnixTime(fileTime));
    const QLocale locale = QLocale::system();
    return locale.toString(when.date(), QLocale::LongFormat) + " " +
           locale.toString(when.time(), QLocale::ShortFormat);
}

void InstallFileTimeFormatter()
{
    OpNodeData::SetFileTimeFormatter(
        [](FILETIME time) { return FormatFileTimeToString(time).toStdString(); });
}

QImage GetImageForExtension(const QString& extension)
{
    if (extension.isEmpty()) return {};
    // MatchExtension judges by name alone, so for "jpg" the made-up name "x.jpg" finds the type
    // without any such file.
    const QMimeType type = QMimeDatabase().mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull()) return {};
    // An icon may return a pixmap smaller than asked for; scaling brings its longer side to 16.
    return icon.pixmap(16, 16).toImage().scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
