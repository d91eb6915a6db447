#pragma once
// Texts of the interface by key, from resources/<language>.lproj/Localizable.strings (XML or
// binary property lists: a dictionary of key to text), with English as the fallback.

#include <QString>

// The language whose table is asked first ("en", "de", "zh-Hans" …). A code that is not letters,
// digits and '-' or '_' (at most 16 characters) is ignored and English stays.
void SetInterfaceLanguage(const QString& language);
QString InterfaceLanguage();

// The text of the key in the current language, else in English, else "".
QString LocalizedString(const QString& key);
// The same, but "" is given back as the key itself, for titles that must never be blank.
QString LocalizedStringOrKey(const QString& key);

// Tests: read the tables from this folder instead of the application's resources ("" restores),
// and forget tables already read.
void SetLocalizationFolderForTesting(const QString& folder);
