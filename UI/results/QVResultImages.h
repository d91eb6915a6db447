#pragma once
// The result browser's pictures by name ("pause_normal", "deletered", "3IconImage" …): the
// application's image when it has one, else a drawn stand-in, so no picture is ever blank.

#include <QPixmap>
#include <QString>

QPixmap ResultImage(const QString& name);
