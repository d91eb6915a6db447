#pragma once
// What the shell's windows reach outside themselves, passed in so tests can stand in for each: the
// engine bridge, running a window modally, opening a web link for the user, the system sound, the
// panel that picks a saved scan.

#include <functional>

class IShellBridge;
class QDialog;
class QString;
class QWidget;

struct ShellServices {
    IShellBridge* bridge = nullptr;
    // Runs the window application-modally and answers its code.
    std::function<int(QDialog*)> runModal;
    // Opens a web link (UrlOpener::OpenLink).
    std::function<bool(const QString&)> openUrl;
    std::function<void()> beep;
    // The panel that picks a saved scan ("rsf") to open, starting in folder; empty when cancelled.
    std::function<QString(QWidget*, const QString& folder)> chooseSavedScan;

    // The application's own: the dialog's exec(), UrlOpener, QApplication::beep().
    static ShellServices Default(IShellBridge* bridge);
};
