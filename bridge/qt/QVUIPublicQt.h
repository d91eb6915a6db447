#pragma once
// The bridge helpers that need Qt: localized file times and the 16 x 16 icons of file types.

#include <QImage>
#include <QString>

#include <cstdint>

// FormatFileTimeToString: the moment as localized text, long date and short time in the user's locale
// and time zone.
QString FormatFileTimeToString(uint64_t fileTime);
// Makes the result-tree nodes format their times with FormatFileTimeToString.
void InstallFileTimeFormatter();
// The icon of files with the extension (from the MIME database and the icon theme), redrawn at
// 16 x 16 with smooth scaling; a null image when none is known. GUI thread only.
QImage GetImageForExtension(const QString& extension);
