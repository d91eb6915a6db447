/*
 * Looks up a link address in the application's settings plist, which holds a dictionary of strings
 * per language. The entry for the interface language wins over the English one, and the result is
 * empty when neither gives one.
 */
#include "windows/QVLinkUrl.h"

#include <cstdlib>

#include "controls/Localization.h"
#include "platform/SettingsFile.h"

namespace {

QString StringIn(plist_t root, const QString& dictionary, const QString& key)
{
    plist_t dict = plist_dict_get_item(root, dictionary.toUtf8().constData());
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return {};
    plist_t value = plist_dict_get_item(dict, key.toUtf8().constData());
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return {};
    char* text = nullptr;
    plist_get_string_val(value, &text);
    const QString result = text != nullptr ? QString::fromUtf8(text) : QString();
    // plist_get_string_val hands out a copy that the caller frees; dict and value stay owned by
    // root.
    free(text);
    return result;
}

}  // namespace

QString QVLinkUrl::GetUrl(const QString& key)
{
    return GetUrl(key, InterfaceLanguage(), SettingsFile::ForApplication());
}

QString QVLinkUrl::GetUrl(const QString& key, const QString& language, const SettingsFile& settings)
{
    PlistPtr root = settings.Load();
    if (!root) return {};
    QString result = StringIn(root.get(), QStringLiteral("en"), key);
    const QString own = StringIn(root.get(), language, key);
    // An empty or missing entry leaves the "en" address in place.
    if (!own.isEmpty()) result = own;
    return result;
}
