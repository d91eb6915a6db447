#pragma once
// The application object. Its one addition routes the standard editing shortcuts (cut, copy, paste,
// undo, select all with Ctrl; redo with Ctrl+Shift+Z) to the widget that has the focus; a shortcut is
// consumed only when that widget took the action, otherwise it goes its usual way.

#include <QApplication>

class MyNSApplication : public QApplication {
    Q_OBJECT
public:
    // The application gets only the program path from the command line: options Qt itself reads
    // (-platformpluginpath, -stylesheet …) never reach a process that may run as root.
    MyNSApplication(int& argc, char** argv);

    // The action a key press stands for ("cut", "copy", "paste", "undo", "redo", "selectAll"), or
    // "" for none. Exactly Ctrl for the first five (the key compared without case); exactly
    // Ctrl+Shift with Z for redo.
    static QString RoutedAction(Qt::KeyboardModifiers modifiers, int key);

    bool notify(QObject* receiver, QEvent* event) override;

    // Environment settings through which another user could steer the plugins a root process loads;
    // cleared before the application object is made when running as root.
    static void ClearUnsafeEnvironment();
    // Qt keeps its runtime files in XDG_RUNTIME_DIR and warns on every start without one (root started
    // through pkexec or sudo has none). When it is not set: /run/user/UID where the login manager made
    // it, else, as root, fallback: made here if missing, and taken only when it is a real folder (no
    // link) of root's own, then set to mode 0700. Nothing is set otherwise (Qt then says why).
    static void UsePrivateRuntimeFolder(const char* fallback = "/run/kestrova");
};
