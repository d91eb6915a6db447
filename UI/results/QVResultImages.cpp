/*
 * Turns a picture name into a pixmap and remembers the result. ResultImage looks in its cache,
 * then asks for the application's image, and falls back to Drawn, which paints the picture, takes
 * it from the Qt style or picks a themed icon. The cache is a plain static hash of pixmaps without
 * a lock, so calls belong on the GUI thread.
 */
#include "results/QVResultImages.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QStyle>

#include <iterator>

#include "controls/NamedImage.h"

namespace {

constexpr int kTreeIconSize = 16;
constexpr int kPickerIconSize = 32;

QPixmap StandardIcon(QStyle::StandardPixmap which)
{
    QStyle* style = QApplication::style();
    return style ? style->standardIcon(which).pixmap(16, 16) : QPixmap();
}

QPixmap Drawn(const QString& name)
{
    if (name == QLatin1String("deletered")) {
        QPixmap pixmap(12, 12);
        // A new pixmap has undefined contents, so the corners around the disc must be cleared
        // before painting.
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
        // The icon kinds of the trees: 0 a file system, 1 a folder, 2..7 the categories in the order
        // of their bits (pictures 1, music 2, movies 4, archives 8, documents 16, other files), 8 a
        // date root, 9 a year or month, 10 any other group.
        static const char* const kThemed[] = {"drive-harddisk",    "folder",          "image-x-generic",
                                              "audio-x-generic",   "video-x-generic", "package-x-generic",
                                              "x-office-document", "text-x-generic",  "x-office-calendar",
                                              "x-office-calendar", "folder"};
        bool ok = false;
        // 9 is the length of "IconImage". "3IconImage" leaves "3" and gives "audio-x-generic";
        // "IconImage" alone or "12IconImage" fails the test below and gets the plain file icon.
        const int kind = name.left(name.size() - 9).toInt(&ok);
        // The bound follows the table's size, so a kind appended to kThemed needs no change here.
        if (ok && kind >= 0 && kind < static_cast<int>(std::size(kThemed)))
            return ThemedPixmap(QString::fromLatin1(kThemed[kind]), kTreeIconSize);
        return ThemedPixmap(QStringLiteral("text-x-generic"), kTreeIconSize);
    }
    // The file-type picker's categories.
    static const QHash<QString, QString> kCategories = {
        {QStringLiteral("photos"), QStringLiteral("image-x-generic")},
        {QStringLiteral("documents"), QStringLiteral("x-office-document")},
        {QStringLiteral("music"), QStringLiteral("audio-x-generic")},
        {QStringLiteral("video"), QStringLiteral("video-x-generic")},
        {QStringLiteral("archives"), QStringLiteral("package-x-generic")},
        {QStringLiteral("file"), QStringLiteral("text-x-generic")},
    };
    const auto category = kCategories.constFind(name);
    // The picker's icons are asked for at 32, twice the size used in the trees.
    if (category != kCategories.constEnd()) return ThemedPixmap(*category, kPickerIconSize);
    // A name that matches nothing above yields a null pixmap.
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
    // A null result is stored too, so an unknown name is not looked up again. Entries are never
    // dropped, so an icon stays as first loaded until the program ends.
    cache.insert(name, pixmap);
    return pixmap;
}
