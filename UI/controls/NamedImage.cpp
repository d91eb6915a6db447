#include "controls/NamedImage.h"

QImage NamedImage(const QString& name)
{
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
