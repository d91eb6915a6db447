#pragma once
// Images of the application by name ("warning", "checkbox_yes", "1.png"), from the images compiled
// into the program. A name without an image gives a null image.

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

QImage NamedImage(const QString& name);
QPixmap NamedPixmap(const QString& name);
// The application's icon, drawn where no other icon is given.
QImage ApplicationIconImage();
