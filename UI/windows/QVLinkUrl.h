#pragma once
// Web links of the application by key ("IniURL", "UpdateURL", "AboutURL", "APFS_HELP_URL",
// "FaceBookURL", "Twitter", "GoogleURL"), from the settings file's dictionary for the interface
// language, falling back to its English dictionary where the language has no (or an empty) address.

#include <QString>

class SettingsFile;

class QVLinkUrl {
public:
    // The address, or a null string when neither the language nor English has one.
    static QString GetUrl(const QString& key);
    static QString GetUrl(const QString& key, const QString& language, const SettingsFile& settings);
};
