#include "controls/NamedImage.h"

// The images are compiled into this library; a static library must register them itself.
static void RegisterControlImages()
{
    Q_INIT_RESOURCE(Controls);
}

namespace {
struct ImagesRegistered {
    ImagesRegistered() { RegisterControlImages(); }
};
}  // namespace

QImage NamedImage(const QString& name)
{
    static const ImagesRegistered registered;
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return {};
    // The caution picture of the alerts comes from the icon theme, sharp at any size.
    if (name == QLatin1String("warning"))
        return ThemedPixmap(QStringLiteral("dialog-warning"), 128).toImage();
    const QString file = name.endsWith(QLatin1String(".png")) ? name : name + QLatin1String(".png");
    return QImage(QLatin1String(":/images/") + file);
}

QPixmap NamedPixmap(const QString& name)
{
    return QPixmap::fromImage(NamedImage(name));
}

QIcon ThemedIcon(const QString& themeName)
{
    static const ImagesRegistered registered;
    static const bool themeSet = [] {
        // Without a desktop session Qt names no theme; Adwaita is Debian's default and ships with it.
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)themeSet;
    if (themeName.isEmpty() || themeName.contains(QLatin1Char('/'))) return {};
    const QIcon ours(QLatin1String(":/icons/") + themeName + QLatin1String(".svg"));
    return QIcon::fromTheme(themeName, ours);
}

QPixmap ThemedPixmap(const QString& themeName, int size)
{
    return ThemedIcon(themeName).pixmap(QSize(size, size));
}

QImage ApplicationIconImage()
{
    return NamedImage(QStringLiteral("app_icon"));
}
