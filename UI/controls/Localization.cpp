/*
 * Looks up interface texts in property list tables that are read on first use and then kept in
 * memory. One process-wide state holds the current language, the tables and a mutex. A lookup asks
 * the table of the current language and then the English one, reading either from disk while the
 * lock is held.
 */
#include "controls/Localization.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <plist/plist.h>

#include "base/AppPaths.h"

namespace {

// A table larger than this is not a string table of ours: it is not read.
constexpr qint64 kMaxTableBytes = 4 * 1024 * 1024;

struct Tables {
    QMutex mutex;
    QString language = QStringLiteral("en");
    QString folderForTesting;
    QHash<QString, QHash<QString, QString>> byLanguage;
};

Tables& State()
{
    static Tables tables;
    return tables;
}

// A file that cannot be opened, is too large, does not parse or has no dictionary at its root
// gives an empty table. The key and text are copies to free here, while value still belongs to
// root.
QHash<QString, QString> ReadTable(const QString& path)
{
    QHash<QString, QString> table;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxTableBytes) return table;
    const QByteArray bytes = file.read(kMaxTableBytes);
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return table;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (key == nullptr) break;
            if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                if (text != nullptr) table.insert(QString::fromUtf8(key), QString::fromUtf8(text));
                free(text);
            }
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return table;
}

// The caller must hold the mutex. Empty tables are kept too, so a missing file is not looked for
// again until the cache is cleared.
const QHash<QString, QString>& TableOf(Tables& tables, const QString& language)
{
    auto found = tables.byLanguage.find(language);
    if (found == tables.byLanguage.end()) {
        const QString folder = !tables.folderForTesting.isEmpty()
                                   ? tables.folderForTesting
                                   : QString::fromStdString(GetAppResourcesPath());
        found = tables.byLanguage.insert(language, ReadTable(folder + QLatin1Char('/') + language +
                                                             QLatin1String(".lproj/Localizable.strings")));
    }
    return *found;
}

}  // namespace

void SetInterfaceLanguage(const QString& language)
{
    // The code becomes part of a path, so slashes and dots are refused; a refused code leaves the
    // current language as it was.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_-]{1,16}$"));
    if (!valid.match(language).hasMatch()) return;
    Tables& tables = State();
    QMutexLocker lock(&tables.mutex);
    tables.language = language;
}

QString InterfaceLanguage()
{
    Tables& tables = State();
    QMutexLocker lock(&tables.mutex);
    return tables.language;
}

QString LocalizedString(const QString& key)
{
    Tables& tables = State();
    QMutexLocker lock(&tables.mutex);
    const auto& own = TableOf(tables, tables.language);
    if (auto it = own.find(key); it != own.end()) return *it;
    // This call may insert into byLanguage and invalidate own, so own must not be used from here
    // on. A key with an empty text has already returned above, without asking English.
    const auto& english = TableOf(tables, QStringLiteral("en"));
    if (auto it = english.find(key); it != english.end()) return *it;
    return {};
}

QString LocalizedStringOrKey(const QString& key)
{
    const QString text = LocalizedString(key);
    return text.isEmpty() ? key : text;
}

void SetLocalizationFolderForTesting(const QString& folder)
{
    Tables& tables = State();
    QMutexLocker lock(&tables.mutex);
    tables.folderForTesting = folder;
    // Tables are kept by language alone, so those read from the previous folder would otherwise
    // still answer.
    tables.byLanguage.clear();
}
