#include "shell/ShellServices.h"

#include <QApplication>
#include <QDialog>

#include "shell/UrlOpener.h"

ShellServices ShellServices::Default(IShellBridge* bridge)
{
    ShellServices services;
    services.bridge = bridge;
    services.runModal = [](QDialog* dialog) { return dialog->exec(); };
    services.openUrl = [](const QString& url) { return UrlOpener::OpenLink(url); };
    services.beep = [] { QApplication::beep(); };
    return services;
}
