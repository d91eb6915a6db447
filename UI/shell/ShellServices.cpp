/*
 * Fills the table of outside services with the real ones: Qt's dialogs and beep, and the
 * application's link opener. Windows call through the table, so a test can replace a single entry.
 * The bridge pointer is stored as given and is not freed here, so it must outlive its users.
 */
#include "shell/ShellServices.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>

#include "controls/Localization.h"

#include "shell/UrlOpener.h"

ShellServices ShellServices::Default(IShellBridge* bridge)
{
    ShellServices services;
    services.bridge = bridge;
    services.runModal = [](QDialog* dialog) { return dialog->exec(); };
    services.openUrl = [](const QString& url) { return UrlOpener::OpenLink(url); };
    services.beep = [] { QApplication::beep(); };
    services.chooseSavedScan = [](QWidget* parent, const QString& folder) {
        return QFileDialog::getOpenFileName(parent, LocalizedStringOrKey(QStringLiteral("MENU_OPEN_SCAN")),
                                            folder, LocalizedStringOrKey(QStringLiteral("OPEN_SCAN_FILTER")));
    };
    return services;
}
