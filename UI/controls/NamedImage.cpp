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
    const QString file = name.endsWith(QLatin1String(".png")) ? name : name + QLatin1String(".png");
    return QImage(QLatin1String(":/images/") + file);
}

QPixmap NamedPixmap(const QString& name)
{
    return QPixmap::fromImage(NamedImage(name));
}

QImage ApplicationIconImage()
{
    return NamedImage(QStringLiteral("app_icon"));
}
