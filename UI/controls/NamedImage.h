#pragma once
// Images of the application by name ("warning", "checkbox_yes", "1.png"), from the images compiled
// into the program ("warning" is the icon theme's caution picture). A name without an image gives a
// null image.

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

QImage NamedImage(const QString& name);
QPixmap NamedPixmap(const QString& name);
// The application's icon, drawn where no other icon is given.
QImage ApplicationIconImage();

// A picture from the desktop's icon theme by its freedesktop name ("drive-harddisk",
// "dialog-warning"), Adwaita where the desktop's theme lacks it, else our own drawing of the same
// name; never a null icon for the names we draw.
QIcon ThemedIcon(const QString& themeName);
// The themed icon at size x size device-independent pixels, sharp on high-density screens.
QPixmap ThemedPixmap(const QString& themeName, int size);
