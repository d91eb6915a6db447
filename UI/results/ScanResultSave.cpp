/*
 * Finds the path for saving a scan result by showing the save panel until a destination is
 * accepted or the user gives up. The proposed name is cleaned once, then each pass checks the
 * chosen folder for write access and for lying on the scanned device. Nothing is written here; the
 * caller gets a path or an empty string.
 */
#include "results/ScanResultSave.h"

#include <QFileInfo>

#include "controls/Localization.h"
#include "results/QVResultDialogs.h"

QString SanitizedSaveName(const QString& name)
{
    // Replacing comes before the dots are stripped, so "../a" turns into ".._a" and then "_a". The
    // limit counts UTF-8 bytes while chop removes UTF-16 units: 150 letters of two bytes each are
    // cut to 100.
    QString safe;
    for (const QChar c : name)
        safe += (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f) ? QLatin1Char('_') : c;
    while (safe.startsWith(QLatin1Char('.'))) safe.remove(0, 1);
    while (safe.toUtf8().size() > 200) safe.chop(1);
    // A cut may leave half of a surrogate pair.
    if (!safe.isEmpty() && safe.back().isHighSurrogate()) safe.chop(1);
    return safe.isEmpty() ? QStringLiteral("scan") : safe;
}

QString ChooseScanResultFile(QVResultDialogs& dialogs, QWidget* parent,
                             const std::function<bool(const QString&)>& sameDevice, const QString& folder,
                             const QString& proposedName, const std::function<bool(const QString&)>& writable)
{
    const QString name = SanitizedSaveName(proposedName);
    for (;;) {
        QString path = dialogs.ChooseSaveFile(parent, folder, name);
        if (path.isEmpty()) return {};
        // The comparison is case-sensitive, so "a.RSF" becomes "a.RSF.rsf".
        if (!path.endsWith(QLatin1String(".rsf"))) path += QLatin1String(".rsf");
        if (writable && !writable(QFileInfo(path).absolutePath())) {
            dialogs.Ask(
                parent, LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_NODE")),
                QString(),
                {LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON"))});
            continue;
        }
        // The folder the file goes to, not the one the panel last showed; a folder that does not exist
        // yet lies where its nearest existing parent lies.
        QString folder = QFileInfo(path).absolutePath();
        // With only /mnt present, /mnt/a/b is judged as /mnt. The root ends the climb.
        while (!QFileInfo(folder).isDir() && folder != QLatin1String("/"))
            folder = QFileInfo(folder).absolutePath();
        if (!sameDevice(folder)) return path;
        const qint64 answer =
            dialogs.Ask(parent, LocalizedString(QStringLiteral("SAVE_SAME_DISK_WARNING")),
                        LocalizedString(QStringLiteral("SAVE_SAME_DISK_PROMPT")),
                        {LocalizedStringOrKey(QStringLiteral("CHANG_DESTINATION")),
                         LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_NO_BUTTON")),
                         LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_YES_BUTTON"))});
        // Answers go by button position; the second button, or any other answer, saves nothing.
        if (answer == kAlertFirstButtonReturn) continue;
        if (answer == kAlertThirdButtonReturn) return path;
        return {};
    }
}
